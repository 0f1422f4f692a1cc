// The language of the map library's diagnostics: the original Chinese texts
// (the default, byte for byte as they always were) or English lines that start
// with "egomap: " and name the table's path and the line of a bad row.
//
//   diag::setLanguage(diag::Language::EN);  // before reading; applies to every thread
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace diag {

enum class Language {
  ZH,  //!< the original texts, e.g. "解析错误，跳过行: <row>\n错误信息: stoi"
  EN,  //!< e.g. "egomap: hd_link.csv line 7: skipped row: column "link_id": not an integer (stoi)"
};

//! Sets the language of every diagnostic written from now on, on every thread.
void setLanguage(Language language);
//! The language set last (ZH until setLanguage is called).
Language language();

//! "zh" or "en" as the language it names; nothing for any other text.
std::optional<Language> parseLanguage(std::string_view name);
//! The name parseLanguage reads back: "zh" or "en".
std::string_view languageName(Language language);
//! The valid names, for a message that rejects another: "zh (the default) or en".
inline constexpr std::string_view LANGUAGE_CHOICES = "zh (the default) or en";

//! The line written when the road link table yielded no records, without its
//! line end, in the current language; `path` is the table's, or empty when the
//! caller does not know it. For a caller that also reports it otherwise (an
//! exception's text).
std::string noLinksText(std::string_view path = {});

}  // namespace diag
