// The content of one desktop notice: the toast document that defines it (title, body, click
// link) and the text forms its parts take on their way to the notification server. Pure
// functions, safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace quorvin::servercore::notification::toast {

// The text as XML character data: & < > " ' tab, line feed and carriage return as entities,
// every character XML does not allow (control characters, U+FFFE, U+FFFF) and every byte of
// invalid UTF-8 as U+FFFD.
std::string escapeXML(std::string_view s);

// <toast [activationType="protocol" launch="URL"]><visual><binding template="ToastGeneric">
// <text>title</text><text>body</text></binding></visual></toast>, all three escaped; the two
// attributes only when click_url is not empty.
std::string buildToastXML(std::string_view title, std::string_view body, std::string_view click_url);

// The text as a D-Bus string can carry it: what escapeXML replaces by U+FFFD is replaced the
// same way (a NUL or a stray byte would make the bus refuse the whole message); everything
// else, tab and line breaks included, stays as it is.
std::string plainText(std::string_view s);

// plainText with & < > written as entities, for a notification server that reads the body as
// markup; line breaks stay literal since such servers keep them.
std::string markupText(std::string_view s);

}  // namespace quorvin::servercore::notification::toast
