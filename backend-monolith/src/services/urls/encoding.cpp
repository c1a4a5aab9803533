/*
 * Converts bytes in a legacy or Unicode encoding to UTF-8, following the labels of the WHATWG
 * Encoding Standard. encoding_for_label turns a label into an encoding name, and decode_bytes
 * takes such a name, lets a byte-order mark override it, and picks the way to decode. Single-byte
 * encodings go through a 256-entry table that is built once with ICU and then shared; the others
 * go through an ICU converter on each call. Both ways produce UTF-16 first, which to_utf8 turns
 * into the result.
 */
#include "lumeth/backend/services/urls/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace lumeth::urls {
namespace {

// Labels are stored in lower case because encoding_for_label lowers its input and then compares
// exactly. An upper-case letter in a label here would make that entry unreachable.
struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The Standard's label table, every label with the encoding it names.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"}, {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"}, {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"}, {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"}, {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"}, {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter of each encoding; single-byte ones are read into a table once.
struct Converter {
    // Has to equal the encoding name in kLabels to the letter, case included, since decode_bytes
    // compares the two exactly.
    std::string_view encoding;
    // A C string, unlike the other names, because it is handed to ucnv_open. It may differ from
    // the encoding name, as with macintosh.
    const char* icu_name;
    bool single_byte;
    bool windows_holes;  // unmapped bytes 0x80-0x9F stand for the C1 control of that value
};

// The UTF-8 row must stay first: decode_bytes starts from it and keeps it when no name matches.
// GBK shares the GB18030 converter, and ISO-8859-8-I shares that of ISO-8859-8. The encodings
// "replacement" and "x-user-defined" have no row because decode_bytes deals with them before it
// looks here.
constexpr Converter kConverters[] = {
    {"UTF-8", "UTF-8", false, false},
    {"IBM866", "ibm-866_P100-1995", true, false},
    {"ISO-8859-2", "ISO-8859-2", true, false},
    {"ISO-8859-3", "ISO-8859-3", true, false},
    {"ISO-8859-4", "ISO-8859-4", true, false},
    {"ISO-8859-5", "ISO-8859-5", true, false},
    {"ISO-8859-6", "ISO-8859-6", true, false},
    {"ISO-8859-7", "ISO-8859-7", true, false},
    {"ISO-8859-8", "ISO-8859-8", true, false},
    {"ISO-8859-8-I", "ISO-8859-8", true, false},
    {"ISO-8859-10", "ISO-8859-10", true, false},
    {"ISO-8859-13", "ISO-8859-13", true, false},
    {"ISO-8859-14", "ISO-8859-14", true, false},
    {"ISO-8859-15", "ISO-8859-15", true, false},
    {"ISO-8859-16", "ISO-8859-16", true, false},
    {"KOI8-R", "KOI8-R", true, false},
    {"KOI8-U", "KOI8-U", true, false},
    {"macintosh", "macos-0_2-10.2", true, false},
    {"windows-874", "windows-874-2000", true, true},
    {"windows-1250", "windows-1250", true, true},
    {"windows-1251", "windows-1251", true, true},
    {"windows-1252", "windows-1252", true, true},
    {"windows-1253", "windows-1253", true, true},
    {"windows-1254", "windows-1254", true, true},
    {"windows-1255", "windows-1255", true, true},
    {"windows-1256", "windows-1256", true, true},
    {"windows-1257", "windows-1257", true, true},
    {"windows-1258", "windows-1258", true, true},
    {"x-mac-cyrillic", "macos-7_3-10.2", true, false},
    {"GBK", "GB18030", false, false},
    {"gb18030", "GB18030", false, false},
    {"Big5", "ibm-1375_P100-2008", false, false},
    {"EUC-JP", "EUC-JP", false, false},
    {"ISO-2022-JP", "ISO-2022-JP", false, false},
    {"Shift_JIS", "ibm-943_P15A-2003", false, false},
    {"EUC-KR", "windows-949-2000", false, false},
    {"UTF-16BE", "UTF-16BE", false, false},
    {"UTF-16LE", "UTF-16LE", false, false},
};

// Besides being the output for bad input, this value marks a byte that maps to nothing while a
// byte table is built.
constexpr UChar kReplacement = 0xFFFD;

// Malformed and unmapped input becomes U+FFFD (ICU's own substitute is U+001A for some
// single-byte converters).
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* error) {
    // The reasons up to UCNV_IRREGULAR are conversion problems; the higher ones report that the
    // converter is being reset, closed or cloned, and nothing may be written for those.
    if (reason > UCNV_IRREGULAR) return;
    *error = U_ZERO_ERROR;
    // The status arrives holding the conversion error, so it is cleared first: ICU functions do
    // nothing when given a failing status, and leaving it set would stop the conversion at this
    // point.
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterHandle = std::unique_ptr<UConverter, ConverterCloser>;

// Gives null when ICU does not know the name. A warning from ucnv_open, such as one for an
// ambiguous alias, does not count as a failure, and the status is reset before it is used again.
ConverterHandle open_converter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    ConverterHandle conv(ucnv_open(name, &status));
    if (U_FAILURE(status)) return nullptr;
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &status);
    return conv;
}

std::u16string icu_decode(const char* icu_name, std::string_view bytes) {
    auto conv = open_converter(icu_name);
    // An ICU build without this converter's data still yields text, read as UTF-8.
    if (!conv) conv = open_converter("UTF-8");
    if (!conv || bytes.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(bytes.size());
    // The first call has no buffer and just measures how many UTF-16 units the result takes.
    // Running out of room is therefore its normal outcome, and the test below lets that one error
    // through while any other gives an empty result.
    int32_t needed = ucnv_toUChars(conv.get(), nullptr, 0, bytes.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    // ucnv_toUChars resets the converter before it starts, so the second pass reads from the
    // beginning again. The buffer has no room for a terminating zero, which ICU reports as a
    // warning and not as a failure.
    ucnv_toUChars(conv.get(), out.data(), needed, bytes.data(), length, &status);
    if (U_FAILURE(status)) return {};
    return out;
}

// 256 code units per single-byte encoding; U+FFFD where the encoding maps nothing.
using ByteTable = std::array<char16_t, 256>;

// Tables are built on first use, under the lock, so two threads cannot fill the same one. The
// reference stays valid after the lock is released because a table sits behind its own pointer and
// is neither changed nor removed once filled. The map keys are views of the string literals in
// kConverters, which live as long as the program.
const ByteTable& byte_table(const Converter& converter) {
    static std::mutex mutex;
    static std::map<std::string_view, std::unique_ptr<ByteTable>> tables;
    std::lock_guard lock(mutex);
    auto& slot = tables[converter.encoding];
    if (!slot) {
        slot = std::make_unique<ByteTable>();
        for (int b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            const auto decoded = icu_decode(converter.icu_name, std::string_view(&byte, 1));
            // A byte decoded alone should give exactly one UTF-16 unit; an empty or longer result
            // is treated as unmapped.
            char16_t unit = decoded.size() == 1 ? decoded[0] : kReplacement;
            // For example, if 0x81 in windows-1252 comes back as U+FFFD, the table gets U+0081. An
            // unmapped byte from 0xA0 up keeps U+FFFD even in these encodings.
            if (unit == kReplacement && converter.windows_holes && b >= 0x80 && b <= 0x9F) unit = static_cast<char16_t>(b);
            (*slot)[static_cast<std::size_t>(b)] = unit;
        }
    }
    return *slot;
}

std::string to_utf8(const std::u16string& text) {
    std::string out;
    // With false as its first argument the UnicodeString is a read-only alias of the buffer, not a
    // copy. That works because the text outlives this temporary.
    icu::UnicodeString(false, text.data(), static_cast<int32_t>(text.size())).toUTF8String(out);
    return out;
}

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// Trims ASCII white space, lowers ASCII letters and searches the table from the top, so a label "
// Latin1 " gives "windows-1252". An empty or unknown label gives nullopt. The returned view points
// at a literal in the table, so it stays valid after the argument is gone.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
    std::string lowered(label);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& entry : kLabels)
        if (entry.label == lowered) return entry.encoding;
    return std::nullopt;
}

std::string decode_bytes(std::string_view bytes, std::string_view encoding) {
    // The byte-order mark decides before the label.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = "UTF-8";
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = "UTF-16BE";
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFF\xFE")) {
        // The mark is removed so that it does not appear in the result: FF FE 41 00 leaves 41 00,
        // which reads as the letter A.
        encoding = "UTF-16LE";
        bytes.remove_prefix(2);
    }

    // Input of this encoding is not decoded: anything but empty input becomes a single U+FFFD,
    // whatever its length. A byte-order mark has already changed the encoding by now, so marked
    // input does not end here.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (encoding == "x-user-defined") {
        std::u16string out;
        out.reserve(bytes.size());
        // ASCII stays as it is and the upper half moves into the private use area: 0x80 becomes
        // U+F780 and 0xFF becomes U+F7FF.
        for (unsigned char b : bytes) out.push_back(b < 0x80 ? static_cast<char16_t>(b) : static_cast<char16_t>(0xF780 + b - 0x80));
        return to_utf8(out);
    }
    // A name that is not in the table, or is written in another case, falls back to UTF-8. Names
    // that come from encoding_for_label match exactly.
    const Converter* converter = &kConverters[0];
    for (const auto& c : kConverters)
        if (c.encoding == encoding) converter = &c;
    if (converter->single_byte) {
        const ByteTable& table = byte_table(*converter);
        std::u16string out;
        out.reserve(bytes.size());
        // One byte gives one UTF-16 unit, so the space reserved above is exactly enough.
        for (unsigned char b : bytes) out.push_back(table[b]);
        return to_utf8(out);
    }
    return to_utf8(icu_decode(converter->icu_name, bytes));
}

}  // namespace lumeth::urls
