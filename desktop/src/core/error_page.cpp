/*
 * Builds a self-contained HTML page for a failed start in one of seven languages, and can pack it
 * into a data URL. startup_error_data_url wraps startup_error_page, which picks its texts through
 * error_page_texts and puts them, together with the error message, through escape_page_text. The
 * language lookup in the environment stands apart: it returns a locale string such as
 * "pt_BR.UTF-8", which error_page_texts can cut down to a table code. The functions share only
 * constant tables, so they can be called in any order.
 */
#include "lumeth/desktop/core/error_page.h"

#include <cstdlib>

#include "lumeth/base/crypto.h"
#include "lumeth/base/unicode.h"

namespace lumeth::desktop {
namespace {

// English must stay the first row, because error_page_texts falls back to kRows[0]. Codes must be
// two lower-case letters, or the lookup can't match them.
constexpr ErrorPageTexts kRows[] = {
    {"en", "Lumeth Startup Error", "Lumeth failed to start", "Lumeth couldn't finish starting.",
     "Check desktop logs for the failing startup step and relaunch the app.", "Starting Lumeth"},
    {"ko", "Lumeth 시작 오류", "Lumeth를 시작하지 못했습니다", "Lumeth를 끝까지 시작하지 못했습니다.",
     "데스크톱 로그에서 실패 단계를 확인한 후 앱을 다시 실행하세요.", "Lumeth 시작 중"},
    {"ja", "Lumeth 起動エラー", "Lumeth を起動できませんでした", "Lumeth の起動を完了できませんでした。",
     "デスクトップログで失敗した起動ステップを確認し、アプリを再起動してください。", "Lumeth を起動しています"},
    {"zh", "Lumeth 启动错误", "Lumeth 启动失败", "Lumeth 未能完成启动。",
     "请查看桌面日志找到失败的启动步骤后重新运行应用。", "正在启动 Lumeth"},
    {"es", "Error de inicio de Lumeth", "No se pudo iniciar Lumeth", "Lumeth no pudo terminar de iniciarse.",
     "Revisa los registros del escritorio para identificar el paso de inicio que falló y vuelve a abrir la app.",
     "Iniciando Lumeth"},
    {"fr", "Erreur de démarrage de Lumeth", "Lumeth n'a pas pu démarrer", "Lumeth n'a pas pu terminer son démarrage.",
     "Consultez les logs du bureau pour identifier l'étape de démarrage en échec, puis relancez l'application.",
     "Démarrage de Lumeth"},
    {"pt", "Erro ao iniciar o Lumeth", "Não foi possível iniciar o Lumeth",
     "O Lumeth não conseguiu concluir a inicialização.",
     "Verifique os logs do desktop para identificar o passo de inicialização que falhou e abra o app novamente.",
     "Iniciando o Lumeth"},
};

// Goes into the page unescaped, so it must not contain a closing style tag. The pre-wrap rule for
// p is what makes the line feeds in the message visible.
constexpr std::string_view kStyle =
    ":root { color-scheme: dark; font-family: -apple-system, BlinkMacSystemFont, sans-serif; }\n"
    "body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #0b1020; color: #f3f4f6; "
    "}\n"
    "main { width: min(560px, calc(100vw - 48px)); padding: 32px; border-radius: 20px; background: rgba(17, 24, "
    "39, 0.92); box-shadow: 0 20px 60px rgba(0,0,0,0.35); }\n"
    "h1 { margin: 0 0 12px; font-size: 28px; }\n"
    "p { margin: 0; line-height: 1.6; color: #d1d5db; white-space: pre-wrap; word-break: break-word; }\n";

}  // namespace

const ErrorPageTexts& error_page_texts(std::string_view language) {
    const std::string lowered = to_lower_root(language);
    // Keeps the part before the first '-' or '_': "pt_BR" gives "pt", and a value with neither is
    // kept whole. The view points into lowered, which therefore has to be a named local. "C" has
    // one letter and ends at the English row.
    const std::string_view primary = std::string_view(lowered).substr(0, lowered.find_first_of("-_"));
    if (primary.size() == 2)
        for (const ErrorPageTexts& row : kRows)
            if (primary == row.code) return row;
    return kRows[0];
}

// Works byte by byte in a single pass, so an '&' it has written is not escaped again: "a<b"
// becomes "a&lt;b". The bytes of multi-byte UTF-8 characters never equal these ASCII characters
// and pass through unchanged.
std::string escape_page_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string startup_error_page(std::string_view language, std::string_view error_message) {
    const ErrorPageTexts& row = error_page_texts(language);
    // Joined as plain text and escaped once as a whole below, so the error message can't add
    // markup to the page.
    const std::string message = std::string(row.first_sentence) + "\n\n" + std::string(error_message) + "\n\n" +
                                std::string(row.last_sentence);
    std::string page = "<!doctype html>\n<html lang=\"" + escape_page_text(row.code) + "\">\n<head>\n";
    page += "<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + escape_page_text(row.title) + "</title>\n";
    page += "<style>\n" + std::string(kStyle) + "</style>\n</head>\n<body>\n<main>\n";
    page += "<h1>" + escape_page_text(row.heading) + "</h1>\n";
    page += "<p>" + escape_page_text(message) + "</p>\n";
    page += "</main>\n</body>\n</html>\n";
    return page;
}

std::string startup_error_data_url(std::string_view language, std::string_view error_message) {
    // Base64 keeps '#', '%' and non-ASCII bytes of the page from being read as URL syntax.
    return "data:text/html;base64," + base64_encode(startup_error_page(language, error_message));
}

std::string preferred_language_from_environment() {
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view first(list);
        // LANGUAGE is a colon-separated priority list, and just its first entry counts: "pt_BR:en"
        // gives "pt_BR". With ":en" that entry is empty and the locale variables below decide.
        first = first.substr(0, first.find(':'));
        if (!first.empty()) return sanitize_utf8(first);
    }
    // This is the POSIX order of precedence. A variable that is set but empty counts as unset.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value) return sanitize_utf8(value);
    return {};
}

}  // namespace lumeth::desktop
