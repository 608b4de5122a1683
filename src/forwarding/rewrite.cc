#include "forwarding/rewrite.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/text_util.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ferrowyn {
namespace {

using re2::RE2;

// Bodies are bytes, read as UTF-8 where they are valid. RE2 in UTF-8 mode
// never lets a negated class match a byte that is not valid UTF-8, so one
// such byte inside a tag would hide the whole tag. Latin-1 mode reads every
// byte as one character: negated classes match any byte, and since every
// literal of the rules is ASCII, a match can neither start nor end inside a
// multibyte character, which is carried through untouched. "(?i)" then folds
// only ASCII letters (and Latin-1 ones, which no rule contains): a Kelvin
// sign does not stand in for "k", nor a long s for "s", which suits HTML,
// whose tag and attribute names are case-insensitive in ASCII only.
// RE2's default leftmost-first semantics give the match a backtracking
// engine would find first, lazy "*?" included.
RE2::Options dialect() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

std::unique_ptr<const RE2> compile(const std::string& expr) {
  auto re = std::make_unique<const RE2>(expr, dialect());
  if (!re->ok()) throw std::logic_error("rewrite rule does not compile: " + expr + ": " + re->error());
  return re;
}

// The rules, each named by what it rewrites. Every expression's first group
// is the text before the "/" that begins the root-relative URL, and every
// match begins with a fixed word, `lead`: only where it stands can a match
// start, which is what lets the rewriters below look for the word first and
// run the expression only there.
struct Rule {
  std::string_view what;  // as messages and tests name the rule
  std::string_view expr;
  std::string_view lead;
};

// Shared by HTML and CSS: url( references, quoted or not (case-sensitive).
constexpr Rule kCssUrl{"url(", R"re((url\(\s*["']?\s*)/)re", "url("};
constexpr Rule kCssImport{"@import", R"re((@import\s+["'])/)re", "@import"};

// The HTML element rules: the attribute of an element that holds a URL, as
// "<tag attr>". Each rewrites the first such attribute (lazily, so data-src
// before src counts) of every matching tag.
struct ElementAttribute {
  std::string_view tag;
  std::string_view attr;
};
constexpr ElementAttribute kLinkHref{"link", "href"};
constexpr ElementAttribute kScriptSrc{"script", "src"};
constexpr ElementAttribute kImgSrc{"img", "src"};
constexpr ElementAttribute kAnchorHref{"a", "href"};
constexpr ElementAttribute kIframeSrc{"iframe", "src"};
constexpr ElementAttribute kFormAction{"form", "action"};
constexpr ElementAttribute kSourceSrc{"source", "src"};
constexpr ElementAttribute kVideoSrc{"video", "src"};
constexpr ElementAttribute kAudioSrc{"audio", "src"};
constexpr ElementAttribute kEmbedSrc{"embed", "src"};
constexpr ElementAttribute kObjectData{"object", "data"};
constexpr ElementAttribute kInputSrc{"input", "src"};
constexpr ElementAttribute kAreaHref{"area", "href"};
constexpr ElementAttribute kButtonFormaction{"button", "formaction"};
constexpr ElementAttribute kTrackSrc{"track", "src"};

// In the order of application; the HTML list ends with kCssUrl.
constexpr ElementAttribute htmlURLAttributes[] = {
    kLinkHref,  kScriptSrc, kImgSrc,   kAnchorHref, kIframeSrc, kFormAction,       kSourceSrc, kVideoSrc,
    kAudioSrc,  kEmbedSrc,  kObjectData, kInputSrc, kAreaHref,  kButtonFormaction, kTrackSrc,
};

constexpr Rule cssRules[] = {kCssUrl, kCssImport};

// Strings handed to the calls and assignments that load or open a URL.
constexpr Rule kFetch{"fetch(", R"re((fetch\s*\(\s*['"])/)re", "fetch"};
constexpr Rule kNewUrl{"new URL(", R"re((new\s+URL\s*\(\s*['"])/)re", "new"};
constexpr Rule kLocationHref{"location.href =", R"re((location\.href\s*=\s*['"])/)re", "location.href"};
constexpr Rule kLocationAssign{"location.assign(", R"re((location\.assign\s*\(\s*['"])/)re", "location.assign"};
constexpr Rule kLocationReplace{"location.replace(", R"re((location\.replace\s*\(\s*['"])/)re", "location.replace"};
constexpr Rule kWindowOpen{"window.open(", R"re((window\.open\s*\(\s*['"])/)re", "window.open"};

constexpr Rule jsRules[] = {kFetch, kNewUrl, kLocationHref, kLocationAssign, kLocationReplace, kWindowOpen};

// srcset and data-srcset: name, "=" and opening quote; the value; the
// closing quote.
const RE2& srcsetPattern() {
  static const std::unique_ptr<const RE2> re =
      compile(R"re((?i)((?:srcset|data-srcset)\s*=\s*["'])([^"']*)(["']))re");
  return *re;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Appends `code` with every byte outside the unreserved set (and "%" unless
// `keepPercent`) written as %XX.
void appendEncoded(std::string& out, std::string_view code, bool keepPercent) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const unsigned char c : code) {
    if (unreserved(c) || (keepPercent && c == '%')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
}

// The prefix as the rewriters use it: "/" and the code, with whatever in the
// code could leave a quoted attribute, a style sheet, a script string or a
// header value percent-encoded. The output of prefixForTunnelCode passes
// unchanged, so nothing is encoded twice.
std::string safePrefix(std::string_view prefix) {
  if (prefix.starts_with('/')) prefix.remove_prefix(1);
  std::string out = "/";
  appendEncoded(out, prefix, true);
  return out;
}

// Only a non-empty code rewrites anything.
bool rewrites(const std::string& safe) { return safe.size() > 1; }

bool hasPrefix(std::string_view url, std::string_view prefix) {
  return url.size() > prefix.size() && url.starts_with(prefix) && url[prefix.size()] == '/';
}

// ---- Finding the matches of a replace-all pass quickly ----
//
// Replacing all matches of a rule, left to right, is the same as:
// from the start, find the leftmost match, replace it, go on directly behind
// it. The passes below find exactly those matches with less work than a
// search over the whole text:
//
// * Every match begins with the rule's lead word, so the leftmost match from
//   a position starts at the first place from there where the word stands
//   and the expression matches when anchored there. Among the matches that
//   start at one place the expression prefers the same one whether the
//   search was anchored or not, and no rule holds "^", "$" or "\b", so the
//   text before the start changes nothing.
// * Only the match's start and end are asked for, which RE2's DFA gives
//   alone; group 1 of every rule is its match without the final "/", so the
//   slower engines that report groups are not needed.
// * A pass without a match copies nothing, and the passes share one buffer
//   (see Passes).

// A short word found in a text, ASCII letters in either case when
// `caseless` (the word is then given in lower case). With SSE2, 16 places
// are tried at once on the word's first and last byte, and the whole word is
// compared only where both fit.
class WordFinder {
 public:
  WordFinder(std::string_view word, bool caseless) : word_(word) {
    for (size_t i = 0; i < word.size(); ++i) {
      // Setting bit 0x20 of a byte folds exactly the two cases of a letter
      // together; other bytes are compared as they are.
      const bool letter = word[i] >= 'a' && word[i] <= 'z';
      fold_[i] = caseless && letter ? 0x20 : 0;
    }
    if (word.empty() || word.size() > fold_.size()) throw std::logic_error("bad lead word");
  }

  // Where the word next stands at or after `from`, or npos.
  size_t find(std::string_view text, size_t from) const {
    const size_t n = word_.size();
    if (text.size() < n || from > text.size() - n) return std::string_view::npos;
    const size_t lastStart = text.size() - n;
    const char* const p = text.data();
    size_t i = from;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(word_[0]);
    const __m128i last = _mm_set1_epi8(word_[n - 1]);
    const __m128i firstFold = _mm_set1_epi8(static_cast<char>(fold_[0]));
    const __m128i lastFold = _mm_set1_epi8(static_cast<char>(fold_[n - 1]));
    // Starts i .. i + 15, so the loads end at lastStart + n - 1 at most.
    for (; i + 15 <= lastStart; i += 16) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), firstFold);
      const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1)), lastFold);
      const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(both));
      for (; mask != 0; mask &= mask - 1) {
        const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
        if (standsAt(p + at)) return at;
      }
    }
#endif
    for (; i <= lastStart; ++i) {
      if (standsAt(p + i)) return i;
    }
    return std::string_view::npos;
  }

  // Whether the word stands at text[at].
  bool standsAt(std::string_view text, size_t at) const {
    return at <= text.size() && text.size() - at >= word_.size() && standsAt(text.data() + at);
  }

 private:
  bool standsAt(const char* p) const {
    for (size_t i = 0; i < word_.size(); ++i) {
      if ((static_cast<unsigned char>(p[i]) | fold_[i]) != static_cast<unsigned char>(word_[i])) return false;
    }
    return true;
  }

  std::string_view word_;
  std::array<unsigned char, 24> fold_{};
};

// The end of the match of `re` that starts at text[at] and lies within
// text[at, limit), or npos.
size_t anchoredMatchEnd(const RE2& re, std::string_view text, size_t at, size_t limit) {
  const re2::StringPiece window(text.data() + at, limit - at);
  re2::StringPiece match;
  if (!re.Match(window, 0, window.size(), RE2::ANCHOR_START, &match, 1)) return std::string_view::npos;
  return at + match.size();
}

// The matches of a rule whose lead is a word, as the places of their final
// "/", left to right. (After the word the expressions take only white
// space, "(", "=", quotes and, for "new URL(", the word URL, none of which
// holds a lead; so the anchored tries look at each byte a bounded number of
// times.)
std::vector<size_t> wordRuleSlashes(const RE2& re, const WordFinder& lead, std::string_view text) {
  std::vector<size_t> slashes;
  for (size_t at = lead.find(text, 0); at != std::string_view::npos;) {
    const size_t end = anchoredMatchEnd(re, text, at, text.size());
    if (end == std::string_view::npos) {
      at = lead.find(text, at + 1);
    } else {
      slashes.push_back(end - 1);
      at = lead.find(text, end);
    }
  }
  return slashes;
}

// The element rules' leads: "<", the tag in either case, and one character
// of "\s" (space, tab, line feed, form feed, carriage return).
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr size_t kElementRules = std::size(htmlURLAttributes);
using ElementLeads = std::array<std::vector<size_t>, kElementRules>;

// The element rule whose lead stands at text[at] (a "<"), as an index into
// htmlURLAttributes, or -1. The tags differ, and each lead ends with the
// space after its tag, so at most one rule's lead stands at a place.
int elementRuleAt(std::string_view text, size_t at) {
  std::array<char, 7> name{};  // one more than the longest tag
  size_t length = 0;
  size_t i = at + 1;
  for (; i < text.size() && length < name.size() && isASCIILetter(text[i]); ++i) name[length++] = text[i] | 0x20;
  if (i >= text.size() || !isPatternSpace(text[i])) return -1;
  for (size_t r = 0; r < kElementRules; ++r) {
    if (htmlURLAttributes[r].tag == std::string_view(name.data(), length)) return static_cast<int>(r);
  }
  return -1;
}

// Where each element rule's lead stands, left to right, from one walk over
// the "<"s of the text.
ElementLeads findElementLeads(std::string_view text) {
  ElementLeads leads;
  if (text.empty()) return leads;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '<', end - p))) != nullptr; ++p) {
    const int rule = elementRuleAt(text, p - begin);
    if (rule >= 0) leads[rule].push_back(p - begin);
  }
  return leads;
}

// The leads once a pass has put `grow` more bytes at each of `slashes`.
// A pass turns a "/" into the prefix and "/": "/", the code's letters,
// digits and "-_.~%", then "/". A lead begins with "<" and holds no "/", so
// none spans a "/" that is replaced and none can be made of the new bytes:
// the leads found in the body serve every element rule, only moved by what
// was put in before them.
void moveLeads(std::vector<size_t>& leads, const std::vector<size_t>& slashes, size_t grow) {
  size_t before = 0;  // slashes before the lead
  for (size_t& at : leads) {
    while (before < slashes.size() && slashes[before] < at) ++before;
    at += before * grow;
  }
}

// The matches of an element rule, as the places of their final "/".
// After "<tag" and a space the expression runs over "[^>]" and the
// attribute, so a match ends before the next ">": each try gets the text up
// to there. A lead at which nothing matches means that no attribute fits
// before that ">", so no later lead before it can match either: the search
// goes on behind the ">", and every byte is looked at a bounded number of
// times.
std::vector<size_t> elementRuleSlashes(const RE2& re, const std::vector<size_t>& leads, std::string_view text) {
  std::vector<size_t> slashes;
  size_t from = 0;   // where the next match may start
  size_t close = 0;  // the first ">" (or the end) at or behind the last lead tried
  for (const size_t at : leads) {
    if (at < from) continue;
    if (at >= close) {
      const void* gt = std::memchr(text.data() + at, '>', text.size() - at);
      close = gt ? static_cast<const char*>(gt) - text.data() : text.size();
    }
    const size_t end = anchoredMatchEnd(re, text, at, close);
    if (end == std::string_view::npos) {
      from = close;
    } else {
      slashes.push_back(end - 1);
      from = end;
    }
  }
  return slashes;
}

// One change of a pass: the bytes [from, to) of its text become `piece`
// (which lies outside the text).
struct Edit {
  size_t from;
  size_t to;
  std::string_view piece;
};

// The text of one body through its passes. The first pass that changes
// something copies the body into one buffer, with room to grow; later passes
// change that buffer in place, moving the bytes between their edits towards
// the end (or the start) as the edits before them make the text longer (or
// shorter). So a long body costs one buffer however many passes change it,
// which matters: writing to fresh memory costs more than all the matching.
// `slack` is room kept for what is added at the end (the interceptor
// script).
class Passes {
 public:
  Passes(std::string_view body, size_t slack) : text_(body), slack_(slack) {}

  std::string_view text() const { return text_; }

  // Applies `count` edits, editAt(0) .. editAt(count - 1), ascending and
  // apart, to the text.
  void apply(size_t count, const std::function<Edit(size_t)>& editAt) {
    if (count == 0) return;
    // Each byte between edits moves by the growth of the edits before it.
    // Moving every byte the same way, the buffer can be rewritten in place:
    // from the end if none moves towards the start, from the start if none
    // moves towards the end.
    ptrdiff_t grown = 0;
    bool neverShorter = true;
    bool neverLonger = true;
    for (size_t i = 0; i < count; ++i) {
      const Edit e = editAt(i);
      grown += static_cast<ptrdiff_t>(e.piece.size()) - static_cast<ptrdiff_t>(e.to - e.from);
      neverShorter = neverShorter && grown >= 0;
      neverLonger = neverLonger && grown <= 0;
    }
    const size_t oldSize = text_.size();
    const size_t newSize = oldSize + grown;
    if (text_.data() != owned_.data() || !(neverShorter || neverLonger)) {
      std::string out;
      out.reserve(newSize + newSize / 4 + slack_);
      size_t copied = 0;
      for (size_t i = 0; i < count; ++i) {
        const Edit e = editAt(i);
        out.append(text_.data() + copied, e.from - copied);
        out.append(e.piece);
        copied = e.to;
      }
      out.append(text_.data() + copied, oldSize - copied);
      owned_ = std::move(out);
    } else if (neverShorter) {
      if (owned_.capacity() < newSize) owned_.reserve(newSize + newSize / 4 + slack_);
      owned_.resize(newSize);
      char* const d = owned_.data();
      size_t end = oldSize;   // the text before this is still to be moved
      size_t to = newSize;    // and ends here once moved
      for (size_t i = count; i-- > 0;) {
        const Edit e = editAt(i);
        to -= end - e.to;
        std::memmove(d + to, d + e.to, end - e.to);
        to -= e.piece.size();
        e.piece.copy(d + to, e.piece.size());
        end = e.from;
      }
    } else {
      char* const d = owned_.data();
      size_t from = editAt(0).from;  // the next byte to move
      size_t to = from;              // where it goes
      for (size_t i = 0; i < count; ++i) {
        const Edit e = editAt(i);
        std::memmove(d + to, d + from, e.from - from);
        to += e.from - from;
        e.piece.copy(d + to, e.piece.size());
        to += e.piece.size();
        from = e.to;
      }
      std::memmove(d + to, d + from, oldSize - from);
      owned_.resize(newSize);
    }
    text_ = owned_;
  }

  // Puts `replacement` in place of the "/" at each of `slashes` (ascending).
  void replaceSlashes(const std::vector<size_t>& slashes, std::string_view replacement) {
    apply(slashes.size(), [&](size_t i) { return Edit{slashes[i], slashes[i] + 1, replacement}; });
  }

  std::string take() && {
    if (text_.data() == owned_.data()) return std::move(owned_);
    std::string copy;
    copy.reserve(text_.size() + slack_);
    copy.append(text_);
    return copy;
  }

 private:
  std::string_view text_;  // the body, or owned_ once a pass has changed it
  size_t slack_;
  std::string owned_;
};

// Every rule of a list whose leads are words.
void applyWordRules(Passes& passes, const PatternList& list, std::span<const Rule> rules,
                    std::span<const WordFinder> leads) {
  for (size_t i = 0; i < rules.size(); ++i) {
    passes.replaceSlashes(wordRuleSlashes(*list[i].pattern, leads[i], passes.text()), list[i].replacement);
  }
}

bool isTrimmedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isTrimmedSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimmedSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A srcset value: candidates split at ",", trimmed, empty ones dropped; each
// is a URL and, after its first space, a descriptor kept as it is. A
// root-relative URL without the prefix gets it. Candidates are joined with
// ", " whether or not anything changed.
void appendSrcset(std::string& out, std::string_view value, std::string_view prefix) {
  bool first = true;
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    const std::string_view piece =
        trimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      const size_t space = piece.find(' ');
      const std::string_view url = piece.substr(0, space);
      if (!first) out += ", ";
      first = false;
      if (url.starts_with('/') && !hasPrefix(url, prefix)) out += prefix;
      out += url;
      if (space != std::string_view::npos && space + 1 < piece.size()) {
        out += ' ';
        out += piece.substr(space + 1);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// The srcset pass: every match of srcsetPattern, found as the other passes
// find theirs, becomes its name, "=" and quote, the value as appendSrcset
// makes it, and the closing quote. A match begins with "srcset" or
// "data-srcset" in any case, so where "srcset" stands, a match can start
// there or five bytes before it. (After the opening quote the expression
// runs to the next quote; if there is none, no later try can find an
// opening quote either and each fails within its name and "=".)
void rewriteSrcsets(Passes& passes, std::string_view prefix) {
  static const WordFinder srcset("srcset", true);
  static const WordFinder data("data-", true);
  struct Match {
    size_t start;
    size_t open;  // the opening quote
    size_t end;
  };
  const std::string_view text = passes.text();
  std::vector<Match> matches;
  size_t from = 0;  // where the next match may start
  for (size_t word = srcset.find(text, 0); word != std::string_view::npos;) {
    size_t start = word;
    size_t end = std::string_view::npos;
    if (word >= from + 5 && data.standsAt(text, word - 5)) {
      start = word - 5;
      end = anchoredMatchEnd(srcsetPattern(), text, start, text.size());
    }
    if (end == std::string_view::npos) {
      start = word;
      end = anchoredMatchEnd(srcsetPattern(), text, start, text.size());
    }
    if (end == std::string_view::npos) {
      word = srcset.find(text, word + 1);
      continue;
    }
    // The name, the space around "=" and the value hold no quote: the first
    // one in the match opens the value, the last one closes it.
    matches.push_back({start, text.find_first_of("\"'", start), end});
    from = end;
    word = srcset.find(text, end);
  }
  // The new values first, then all of them put in at once.
  std::string values;
  std::vector<size_t> ends;  // of each new value in `values`
  ends.reserve(matches.size());
  for (const Match& m : matches) {
    appendSrcset(values, text.substr(m.open + 1, m.end - 1 - (m.open + 1)), prefix);
    ends.push_back(values.size());
  }
  passes.apply(matches.size(), [&](size_t i) {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return Edit{matches[i].open + 1, matches[i].end - 1, std::string_view(values).substr(begin, ends[i] - begin)};
  });
}

// The interceptor script (or the worker prelude) for a tunnel code.
std::string makeScript(std::string_view code, std::string_view tmpl = interceptorScript()) {
  static constexpr std::string_view placeholder = "__TUNNEL_CODE__";
  std::string script;
  script.reserve(tmpl.size());
  for (size_t start = 0;;) {
    const size_t at = tmpl.find(placeholder, start);
    if (at == std::string_view::npos) {
      script += tmpl.substr(start);
      return script;
    }
    script += tmpl.substr(start, at - start);
    script += code;
    start = at + placeholder.size();
  }
}

// Before the first "</head>", else before the first "</html>" (each looked
// for in lower case only), else at the end.
void insertScript(Passes& passes, std::string_view script) {
  static const WordFinder headEnd("</head>", false);
  static const WordFinder htmlEnd("</html>", false);
  const std::string_view text = passes.text();
  size_t at = headEnd.find(text, 0);
  if (at == std::string_view::npos) at = htmlEnd.find(text, 0);
  if (at == std::string_view::npos) {
    passes.apply(1, [&](size_t) { return Edit{text.size(), text.size(), script}; });
    return;
  }
  std::string inserted;
  inserted.reserve(script.size() + 1);
  inserted += script;
  inserted += '\n';
  passes.apply(1, [&](size_t) { return Edit{at, at, inserted}; });
}

// Whether an HTML body begins as a document: after white space, a byte
// order mark and comments, a doctype or an <html>, <head> or <body> tag.
bool beginsAsDocument(std::string_view body) {
  size_t i = body.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    while (i < body.size() && isPatternSpace(body[i])) ++i;
    if (body.substr(i).starts_with("<!--")) {
      const size_t end = body.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = end + 3;
      continue;
    }
    break;
  }
  const std::string_view rest = body.substr(i);
  if (rest.size() >= 9 && equalsIgnoreCase(rest.substr(0, 9), "<!doctype")) return true;
  for (std::string_view tag : {"<html", "<head", "<body"}) {
    if (rest.size() < tag.size() || !equalsIgnoreCase(rest.substr(0, tag.size()), tag)) continue;
    if (rest.size() == tag.size()) return true;
    const char after = rest[tag.size()];
    if (isPatternSpace(after) || after == '>' || after == '/') return true;
  }
  return false;
}

// Where the worker prelude goes in a script: at its start, after a "#!"
// line, and after the directives that open it ("use strict";), which must
// stay first to keep their meaning. A directive ended by a line break
// instead of ";" gets one from the prelude.
struct PreludePlace {
  size_t at = 0;
  bool needsSemicolon = false;
};
PreludePlace preludePlace(std::string_view js) {
  PreludePlace place;
  size_t i = 0;
  if (js.starts_with("\xEF\xBB\xBF")) i = 3;
  if (js.substr(i).starts_with("#!")) {
    const size_t eol = js.find('\n', i);
    if (eol == std::string_view::npos) return {js.size(), true};
    i = eol + 1;
  }
  place.at = i;
  // Skips white space and comments from `j`; `sameLine` stops at a line break.
  const auto skip = [&](size_t j, bool sameLine) {
    for (;;) {
      while (j < js.size() && isPatternSpace(js[j]) && !(sameLine && (js[j] == '\n' || js[j] == '\r'))) ++j;
      if (js.substr(j).starts_with("/*")) {
        const size_t end = js.find("*/", j + 2);
        if (end == std::string_view::npos) return js.size();
        if (sameLine && js.substr(j, end - j).find_first_of("\r\n") != std::string_view::npos) return j;
        j = end + 2;
      } else if (!sameLine && js.substr(j).starts_with("//")) {
        const size_t eol = js.find('\n', j);
        if (eol == std::string_view::npos) return js.size();
        j = eol + 1;
      } else {
        return j;
      }
    }
  };
  for (;;) {
    size_t j = skip(i, false);
    if (j >= js.size() || (js[j] != '"' && js[j] != '\'')) return place;
    const char quote = js[j];
    size_t k = j + 1;
    while (k < js.size() && js[k] != quote && js[k] != '\n') k += js[k] == '\\' ? 2 : 1;
    if (k >= js.size() || js[k] != quote) return place;
    const size_t afterString = k + 1;
    const size_t next = skip(afterString, true);
    if (next < js.size() && js[next] == ';') {
      place = {next + 1, false};
      i = next + 1;
      continue;
    }
    if (next >= js.size() || js[next] == '\n' || js[next] == '\r') return {afterString, true};
    return place;  // a string that is not a statement of its own
  }
}

// A rule with its expression made.
struct BuiltRule {
  std::string what;
  std::string expr;
};

PatternList buildList(std::string_view prefix, const std::vector<BuiltRule>& rules) {
  const std::string replacement = safePrefix(prefix) + "/";
  PatternList list;
  list.reserve(rules.size());
  for (const BuiltRule& r : rules) list.push_back({compile(r.expr), replacement, r.what});
  return list;
}

std::vector<BuiltRule> fromRules(std::span<const Rule> rules) {
  std::vector<BuiltRule> out;
  for (const Rule& r : rules) out.push_back({std::string(r.what), std::string(r.expr)});
  return out;
}

// The three caches of rule lists by (safe) prefix, guarded by one lock that
// is held while a missing list is built, so each is built once per prefix.
using PatternCache = std::unordered_map<std::string, std::shared_ptr<const PatternList>>;
constexpr size_t maxCachedPrefixes = 32;
std::mutex patternCacheMutex;
PatternCache htmlPatternCache;
PatternCache cssPatternCache;
PatternCache jsPatternCache;

std::shared_ptr<const PatternList> getPatterns(PatternCache& cache, PatternList (*build)(std::string_view),
                                               std::string_view prefix) {
  std::string key = safePrefix(prefix);
  std::lock_guard lock(patternCacheMutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto list = std::make_shared<const PatternList>(build(key));
  cache.emplace(key, list);
  if (cache.size() > maxCachedPrefixes) {
    // The cache keeps no order of use or age: any entry but the new one goes.
    auto victim = cache.begin();
    if (victim->first == key) ++victim;
    cache.erase(victim);
  }
  return list;
}

}  // namespace

std::string prefixForTunnelCode(std::string_view code) {
  std::string out = "/";
  appendEncoded(out, code, false);
  return out;
}

PatternList buildHTMLPatterns(std::string_view prefix) {
  std::vector<BuiltRule> rules;
  for (const auto& [tag, attr] : htmlURLAttributes) {
    // (Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a chain of +.)
    std::string what = "<", expr = "(?i)(<";
    what.append(tag).append(" ").append(attr).append(">");
    expr.append(tag).append(R"re(\s[^>]*?)re").append(attr).append(R"re(\s*=\s*["'])/)re");
    rules.push_back({std::move(what), std::move(expr)});
  }
  rules.push_back({std::string(kCssUrl.what), std::string(kCssUrl.expr)});
  return buildList(prefix, rules);
}

PatternList buildCSSPatterns(std::string_view prefix) {
  return buildList(prefix, fromRules(cssRules));
}

PatternList buildJSPatterns(std::string_view prefix) {
  return buildList(prefix, fromRules(jsRules));
}

std::shared_ptr<const PatternList> getHTMLPatterns(std::string_view prefix) {
  return getPatterns(htmlPatternCache, buildHTMLPatterns, prefix);
}

std::shared_ptr<const PatternList> getCSSPatterns(std::string_view prefix) {
  return getPatterns(cssPatternCache, buildCSSPatterns, prefix);
}

std::shared_ptr<const PatternList> getJSPatterns(std::string_view prefix) {
  return getPatterns(jsPatternCache, buildJSPatterns, prefix);
}

std::string rewriteHTML(std::string_view body, std::string_view prefix) {
  return rewriteHTML(body, prefix, true);
}

std::string rewriteHTML(std::string_view body, std::string_view prefix, bool withScript) {
  const std::string safe = safePrefix(prefix);
  if (!rewrites(safe)) return std::string(body);
  const std::shared_ptr<const PatternList> rules = getHTMLPatterns(safe);
  const std::string script = withScript ? makeScript(std::string_view(safe).substr(1)) : std::string();
  Passes passes(body, withScript ? script.size() + 1 : 0);
  // The element rules, from leads found once; a rule without any is skipped.
  ElementLeads leads = findElementLeads(body);
  for (size_t r = 0; r < kElementRules; ++r) {
    if (leads[r].empty()) continue;
    const rewritePattern& rule = (*rules)[r];
    const std::vector<size_t> slashes = elementRuleSlashes(*rule.pattern, leads[r], passes.text());
    if (slashes.empty()) continue;
    passes.replaceSlashes(slashes, rule.replacement);
    for (size_t later = r + 1; later < kElementRules; ++later)
      moveLeads(leads[later], slashes, rule.replacement.size() - 1);
  }
  // Then url( and the srcset values.
  static const WordFinder cssUrlLead(kCssUrl.lead, false);
  const rewritePattern& cssUrl = (*rules)[kElementRules];
  passes.replaceSlashes(wordRuleSlashes(*cssUrl.pattern, cssUrlLead, passes.text()), cssUrl.replacement);
  rewriteSrcsets(passes, safe);
  if (withScript) insertScript(passes, script);
  return std::move(passes).take();
}

std::string rewriteCSS(std::string_view body, std::string_view prefix) {
  static const std::array<WordFinder, std::size(cssRules)> leads = {
      WordFinder(cssRules[0].lead, false), WordFinder(cssRules[1].lead, false)};
  const std::string safe = safePrefix(prefix);
  if (!rewrites(safe)) return std::string(body);
  Passes passes(body, 0);
  applyWordRules(passes, *getCSSPatterns(safe), cssRules, leads);
  return std::move(passes).take();
}

std::string rewriteJS(std::string_view body, std::string_view prefix) {
  static const std::array<WordFinder, std::size(jsRules)> leads = {
      WordFinder(jsRules[0].lead, false), WordFinder(jsRules[1].lead, false), WordFinder(jsRules[2].lead, false),
      WordFinder(jsRules[3].lead, false), WordFinder(jsRules[4].lead, false), WordFinder(jsRules[5].lead, false)};
  const std::string safe = safePrefix(prefix);
  if (!rewrites(safe)) return std::string(body);
  Passes passes(body, 0);
  applyWordRules(passes, *getJSPatterns(safe), jsRules, leads);
  return std::move(passes).take();
}

std::string rewriteWorkerJS(std::string_view body, std::string_view prefix) {
  const std::string safe = safePrefix(prefix);
  std::string out = rewriteJS(body, safe);
  if (!rewrites(safe)) return out;
  const PreludePlace place = preludePlace(out);
  std::string prelude = makeScript(std::string_view(safe).substr(1), workerPrelude());
  if (place.needsSemicolon) prelude.insert(0, ";");
  out.insert(place.at, prelude);
  return out;
}

BodyType bodyTypeOf(std::string_view contentType) {
  const std::string type = toLowerASCII(contentType);
  if (type.find("text/html") != std::string::npos) return BodyType::html;
  if (type.find("text/css") != std::string::npos) return BodyType::css;
  if (type.find("text/javascript") != std::string::npos || type.find("application/javascript") != std::string::npos)
    return BodyType::js;
  return BodyType::none;
}

bool isHTMLDocument(std::string_view fetchDest, std::string_view body) {
  const std::string_view dest = ferrowyn::trimSpace(fetchDest);
  if (!dest.empty()) {
    for (std::string_view kind : {"document", "iframe", "frame", "embed", "object"})
      if (equalsIgnoreCase(dest, kind)) return true;
    return false;
  }
  return beginsAsDocument(body);
}

bool startsWorker(std::string_view fetchDest) {
  const std::string_view dest = ferrowyn::trimSpace(fetchDest);
  return equalsIgnoreCase(dest, "worker") || equalsIgnoreCase(dest, "sharedworker") ||
         equalsIgnoreCase(dest, "serviceworker");
}

std::string rewriteAnswerBody(BodyType type, std::string_view fetchDest, std::string_view body,
                              std::string_view prefix) {
  switch (type) {
    case BodyType::html:
      return rewriteHTML(body, prefix, isHTMLDocument(fetchDest, body));
    case BodyType::css:
      return rewriteCSS(body, prefix);
    case BodyType::js:
      return startsWorker(fetchDest) ? rewriteWorkerJS(body, prefix) : rewriteJS(body, prefix);
    case BodyType::none:
      break;
  }
  return std::string(body);
}

void rewriteServiceWorkerScope(HeaderMap& headers, std::string_view prefix) {
  const auto it = headers.find("Service-Worker-Allowed");
  if (it == headers.end() || !it->second.starts_with('/') || it->second.starts_with("//")) return;
  const std::string safe = safePrefix(prefix);
  if (rewrites(safe) && !hasPrefix(it->second, safe) && it->second != safe) it->second.insert(0, safe);
}

void rewriteRedirectHeaders(HeaderMap& headers, std::string_view prefix) {
  const auto it = headers.find("Location");
  if (it == headers.end() || !it->second.starts_with('/')) return;
  const std::string safe = safePrefix(prefix);
  if (rewrites(safe)) it->second.insert(0, safe);
}

std::string rewriteCookiePaths(std::string_view setCookie, std::string_view prefix) {
  const std::string safe = safePrefix(prefix);
  std::string out(setCookie);
  if (!rewrites(safe)) return out;
  // Attributes follow a ";". A cookie's own name=value comes first (or after
  // the ", " that joins two cookies), so a cookie named "Path" is left alone.
  for (size_t at = out.find(';'); at != std::string::npos; at = out.find(';', at + 1)) {
    size_t i = at + 1;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    if (out.size() - i < 4 || !equalsIgnoreCase(std::string_view(out).substr(i, 4), "path")) continue;
    i += 4;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    if (i >= out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    if (i < out.size() && out[i] == '/') out.insert(i, safe);
  }
  return out;
}

HeaderMap& rewriteCookieHeaders(HeaderMap& headers, std::string_view prefix) {
  const auto it = headers.find("Set-Cookie");
  if (it != headers.end()) it->second = rewriteCookiePaths(it->second, prefix);
  return headers;
}

}  // namespace ferrowyn
