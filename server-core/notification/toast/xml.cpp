/*
 * Rewrites text for the three places a desktop notice's text goes: XML character data, D-Bus plain
 * strings and markup bodies. The three exported forms reach rewrite, and buildToastXML does so
 * through escapeXML. rewrite decodes one rune at a time and writes an entity when the chosen form
 * escapes that character. Otherwise it writes U+FFFD for anything XML forbids or the decoder
 * rejected, and in all other cases it copies the original bytes unchanged.
 */
#include "server-core/notification/toast/xml.h"

#include "base/text/text.h"

namespace quorvin::servercore::notification::toast {

namespace {

// kXML writes every entity in rewrite's table, kMarkup only those of & < >, and kPlain none.
enum class Form { kXML, kPlain, kMarkup };

bool inXMLRange(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string rewrite(std::string_view s, Form form) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    const base::text::Rune r = base::text::DecodeRune(s, i);
    const std::string_view raw = s.substr(i, r.size);
    i += r.size;
    const char* entity = nullptr;
    switch (r.cp) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&#34;"; break;
      case '\'': entity = "&#39;"; break;
      case '\t': entity = "&#x9;"; break;
      case '\n': entity = "&#xA;"; break;
      case '\r': entity = "&#xD;"; break;
    }
    const bool markup = r.cp == '&' || r.cp == '<' || r.cp == '>';
    if (entity != nullptr && (form == Form::kXML || (form == Form::kMarkup && markup))) {
      out += entity;
    } else if (!inXMLRange(r.cp) || (r.cp == 0xFFFD && r.size == 1)) {
      out += "\uFFFD";
    } else {
      out += raw;
    }
  }
  return out;
}

}  // namespace

std::string escapeXML(std::string_view s) { return rewrite(s, Form::kXML); }
std::string plainText(std::string_view s) { return rewrite(s, Form::kPlain); }
std::string markupText(std::string_view s) { return rewrite(s, Form::kMarkup); }

std::string buildToastXML(std::string_view title, std::string_view body, std::string_view click_url) {
  std::string x = "<toast";
  if (!click_url.empty()) {
    x += " activationType=\"protocol\" launch=\"";
    x += escapeXML(click_url);
    x += '"';
  }
  x += "><visual><binding template=\"ToastGeneric\"><text>";
  x += escapeXML(title);
  x += "</text><text>";
  x += escapeXML(body);
  x += "</text></binding></visual></toast>";
  return x;
}

}  // namespace quorvin::servercore::notification::toast
