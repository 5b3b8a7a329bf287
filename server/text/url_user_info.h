// Where the URLs in a text carry user information ("user:password@"): the one
// reading of it for every mask, every reply and every check of a mask.
//
// The grammar: an authority begins after "//" (the scheme's, "http://", or a
// scheme-less "//"), or after an http, https, ws, wss or ftp scheme's ":" and
// any run of "/" that follows it ("http:/u:p@h", "http:u:p@h", as libcurl and
// browsers read them), and runs to the first "/", "?" or "#", or to the end of
// the value it sits in; its user information is all of it before its last
// "@". So a password may hold any other character raw (a blank, a quote, a
// brace, a bracket, a backslash, "," or "|"), and a text that ends inside an
// authority ends the authority.
//
// A URL may be spelled in layers: JSON escapes ("http:\/\/", "\u0040", a JSON
// text inside a JSON string) and percent-encoding ("%3A%2F%2F" in a query), in
// any mix, up to two layers of each (JSON below percent). Each layer is a
// reading of the text; the value ends where that reading says a value ends:
// in a JSON reading at a quote that is no escape's (a string's end), in a
// percent reading at an "&" that is no escape's (a query parameter's end),
// and at the end of the text in all of them. The user information of every
// reading counts, so where readings disagree the one that shows less wins.
// (A browser also ends an http or https authority at "\"; this reading does
// not, and masks what such a browser would take for the path up to the last
// "@": a password with a backslash is hidden either way.)
//
// All readings run in one pass over the text, side by side; runs of bytes that
// mean nothing to any reading are stepped over whole.
//
// Pure functions of their arguments: any thread, no blocking, no failure but
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vessor {

// Whether the end of a text is the end of its value, or where its sender or a
// writer cut it off: then an authority still open at the end, or an escape cut
// in two, goes on past it, and all of the authority that is there counts as
// user information (its "@", or a later one, may be what was cut).
enum class ETextEnd { Whole, Cut };

struct TUserInfoSpan {
  // The user information as the text spells it: from the first byte after the
  // "//" to the first byte of the spelling of its last "@" (to the end of the
  // text for an authority that a cut leaves open).
  std::size_t Begin = 0, End = 0;
  // Three "*" in a row, as the reading means them, among the user information:
  // the mask a reply shows, sent back.
  bool HoldsMask = false;
};

// Every user information in Text, ordered by Begin; spans of several readings
// that overlap are merged (HoldsMask when any of them holds the mask).
std::vector<TUserInfoSpan> FindUrlUserInfo(std::string_view Text, ETextEnd End);

// False when Text cannot hold a URL in any spelling (no "//", backslash,
// percent sign or ":" after what may end such a scheme): a cheap test before
// FindUrlUserInfo.
bool MayHoldUrl(std::string_view Text);

}  // namespace vessor
