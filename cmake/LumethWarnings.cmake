# Warning flags for every target of the project.
add_library(lumeth_warnings INTERFACE)
target_compile_options(lumeth_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(LUMETH_WERROR)
  target_compile_options(lumeth_warnings INTERFACE -Werror)
endif()
if(LUMETH_TEST_SEAMS)
  add_compile_definitions(LUMETH_TEST_SEAMS=1)
endif()
