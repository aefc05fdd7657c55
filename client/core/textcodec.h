#pragma once

// Text operations the client's parts share: address checks, number extraction and the URL encodings of
// addresses and form values. Functions on text, without state.

#include <QString>

namespace quarvo::client {

bool IsIPv4Address(const QString &text);
// The characters of text that may belong to a number (digits, '+', '-', '.'), in their order.
QString NumericPart(const QString &text);
// A whole address: scheme and host stay, the path is path-encoded, the query keeps '&' and '=' as its
// separators and escapes everything else that is not plain (UTF-8). Values that may hold '&', '=' or '#'
// must be encoded with UrlEncodeFormValue before they are put into an address.
QString UrlEncodeText(const QString &text);
// One form-post or query value (UTF-8): everything but letters, digits and "-._~" escaped, a blank as '+'.
QString UrlEncodeFormValue(const QString &text);
// Percent-decoding of a form value or address; '+' becomes a blank, a '%' without two hex digits stays.
// Bytes that are not UTF-8 are read as Latin-1 (pages in an 8-bit charset post in that charset).
QString UrlDecodeText(const QString &text);

} // namespace quarvo::client
