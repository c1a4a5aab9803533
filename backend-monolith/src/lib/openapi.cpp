/*
 * Serves the OpenAPI description of the backend and a Swagger UI page that displays it.
 * add_openapi_routes builds the document once and registers three public routes: the JSON text, a
 * redirect, and the files of the page. Those files come from data embedded in the program, except
 * for the start-up script, which is defined here so that the page loads this document.
 */
#include "lumeth/backend/lib/openapi.h"

#include <span>

#include "lumeth/backend/lib/api_service.h"
#include "lumeth/base/embedded.h"

namespace lumeth::embedded {
std::span<const EmbeddedFile> swagger_ui();
}

namespace lumeth {
namespace {

// The name must be a key under components/schemas in build_openapi_document; nothing checks this,
// and a wrong name leaves a dangling reference.
Json schema_ref(std::string_view name) {
    Json ref = Json::object();
    ref["$ref"] = "#/components/schemas/" + std::string(name);
    return ref;
}

Json string_schema(std::optional<std::string> description = std::nullopt) {
    Json s = Json::object();
    s["type"] = "string";
    if (description) s["description"] = *description;
    return s;
}

// The page's start-up script: the one document of this API.
constexpr std::string_view kInitializer = R"(window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "/api-docs/openapi.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
)";

// Goes by the ending alone, in lower case. Anything else, such as a ".map" file, is sent as plain
// bytes.
std::string content_type_for(std::string_view name) {
    auto ends = [&](std::string_view ext) {
        // The length test must come first: for a name shorter than the ending the subtraction
        // would wrap around and substr would throw.
        return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

// An empty name stands for the index page. A name that is not embedded gets the same 404 as an
// unknown route.
http::Response page_file(std::string_view name) {
    if (name.empty()) name = "index.html";
    // Tested before the embedded files, so this script wins over an embedded one of the same name.
    if (name == "swagger-initializer.js") {
        http::Response r = http::Response::empty(200);
        r.headers.set("content-type", content_type_for(name));
        r.body = std::string(kInitializer);
        return r;
    }
    const EmbeddedFile* file = find_embedded(embedded::swagger_ui(), name);
    if (!file) return fallback_not_found();
    http::Response r = http::Response::empty(200);
    r.headers.set("content-type", content_type_for(name));
    r.body = std::string(file->data);
    return r;
}

}  // namespace

// Builds the document from the inside out: each finished part is moved into its parent and must
// not be used after that. It describes the health endpoint only, so a further endpoint needs its
// own entry in paths and its schemas below.
Json build_openapi_document() {
    Json doc = Json::object();
    doc["openapi"] = "3.0.3";
    Json info = Json::object();
    info["title"] = "lumeth-backend";
    info["version"] = "0.1.0";
    info["license"] = Json{{"name", "MIT"}};
    doc["info"] = std::move(info);

    Json media = Json::object();
    media["schema"] = schema_ref("HealthResponse");
    Json ok = Json::object();
    ok["description"] = "Service is healthy";
    ok["content"] = Json{{"application/json", std::move(media)}};
    Json get = Json::object();
    get["tags"] = Json::array({"system"});
    get["operationId"] = "health";
    get["responses"] = Json{{"200", std::move(ok)}};
    Json paths = Json::object();
    paths["/api/v1/system/health"] = Json{{"get", std::move(get)}};
    doc["paths"] = std::move(paths);

    Json detail = Json::object();
    detail["type"] = "object";
    detail["description"] = "Error detail containing code and human-readable message.";
    detail["required"] = Json::array({"code", "message"});
    detail["properties"] = Json{
        {"code", string_schema("Machine-readable error code (e.g., \"NOT_FOUND\", \"VALIDATION_ERROR\")")},
        {"message", string_schema("Human-readable error message")}};

    Json error = Json::object();
    error["type"] = "object";
    error["description"] = "Standard error response payload.";
    error["required"] = Json::array({"error"});
    // The error body is nested: an object whose "error" member holds the code and the message.
    error["properties"] = Json{{"error", schema_ref("ErrorDetail")}};

    Json uptime = Json::object();
    uptime["type"] = "integer";
    uptime["format"] = "int64";
    uptime["minimum"] = 0.0;
    Json health = Json::object();
    health["type"] = "object";
    // Every property of the health answer is required, so a client may rely on all three.
    health["required"] = Json::array({"status", "version", "uptime_seconds"});
    health["properties"] =
        Json{{"status", string_schema()}, {"uptime_seconds", std::move(uptime)}, {"version", string_schema()}};

    // These keys are the targets of schema_ref; renaming one means changing the references to it
    // as well.
    Json schemas = Json::object();
    schemas["ErrorDetail"] = std::move(detail);
    schemas["ErrorResponse"] = std::move(error);
    schemas["HealthResponse"] = std::move(health);
    doc["components"] = Json{{"schemas", std::move(schemas)}};

    Json tag = Json::object();
    tag["name"] = "system";
    tag["description"] = "System health and status endpoints";
    doc["tags"] = Json::array({std::move(tag)});
    return doc;
}

// Each route is public, so the description and the page can be read without a token.
void add_openapi_routes(http::Router& router) {
    // Serialized once at start-up. The handler holds a shared pointer to the constant text, so
    // copies of the handler share one string and the text lives as long as they do.
    auto text = std::make_shared<const std::string>(dump_json(build_openapi_document()));
    router.add(http::Method::Get, "/api-docs/openapi.json", http::Protection::Public,
               [text](http::Request&) -> http::HandlerResult { return http::Response::json_text(*text); });
    // The trailing slash matters: a browser resolves the page's relative links against the last
    // slash, so without it they would point outside /swagger-ui/.
    router.add(http::Method::Get, "/swagger-ui", http::Protection::Public, [](http::Request&) -> http::HandlerResult {
        http::Response r = http::Response::empty(303);
        r.headers.set("location", "/swagger-ui/");
        return r;
    });
    // The wildcard passes the rest of the path as "file"; page_file covers the case where it is
    // empty, as after the redirect.
    router.add(http::Method::Get, "/swagger-ui/*file", http::Protection::Public,
               [](http::Request& request) -> http::HandlerResult { return page_file(request.param("file")); });
}

}  // namespace lumeth
