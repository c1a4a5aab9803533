// Rows as records: a statement's current row read into a struct declared with
// LUMETH_RECORD, one column per field in declaration order (the SELECT lists the columns in
// the record's order). A field may be text, an integer, a bool, a floating-point number, or
// an optional of one of them (NULL reads as empty; for a plain field NULL reads as empty
// text or 0). query_row and query_rows prepare, bind, step and read in one call.
// Stateless; the connection's own thread rules apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::db {

namespace row_detail {

template <typename T>
T column_as(const Stmt& s, int i) {
    if constexpr (std::is_same_v<T, std::string>) {
        return s.text(i);
    } else if constexpr (std::is_same_v<T, bool>) {
        return s.boolean(i);
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(s.int64(i));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(s.real(i));
    } else if constexpr (json_detail::is_optional_v<T>) {
        if (s.is_null(i)) return T{};
        return T(column_as<typename T::value_type>(s, i));
    } else {
        static_assert(sizeof(T) == 0, "a row field is text, a number, a bool or an optional of one");
    }
}

}  // namespace row_detail

// The current row as a T. The statement must have exactly as many columns as T has fields.
template <typename T>
T read_row(const Stmt& s) {
    T record{};
    int column = 0;
    std::apply([&](auto... field) { ((record.*(field.member) = row_detail::column_as<std::remove_cvref_t<decltype(record.*(field.member))>>(s, column++)), ...); },
               record_fields<T>());
    return record;
}

// The first row of the query as a T; none when it yields no row.
template <typename T, typename... Args>
DbResult<std::optional<T>> query_row(Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind_all(args...);
    if (!TRY(stmt.step())) return std::optional<T>{};
    return std::optional<T>(read_row<T>(stmt));
}

// Every row of the query as a T, in the order the database returns them.
template <typename T, typename... Args>
DbResult<std::vector<T>> query_rows(Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind_all(args...);
    std::vector<T> rows;
    while (TRY(stmt.step())) rows.push_back(read_row<T>(stmt));
    return rows;
}

// The first column of every row as text (NULLs skipped).
template <typename... Args>
DbResult<std::vector<std::string>> query_texts(Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind_all(args...);
    std::vector<std::string> values;
    while (TRY(stmt.step()))
        if (!stmt.is_null(0)) values.push_back(stmt.text(0));
    return values;
}

}  // namespace lumeth::db
