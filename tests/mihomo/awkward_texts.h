// Texts that are hard to write as YAML scalars: indicators, quotes, colons,
// comments, edge spaces, words and numbers a reader would type, line breaks,
// controls, and the Unicode characters YAML readers refuse or fold. The
// writer's round-trip test reads them back with yaml-cpp, the schema test
// with the core's own reader; both expect every text back unchanged.
#pragma once

#include <string>
#include <vector>

namespace testdata {

inline const std::vector<std::string> kAwkwardTexts = {
    // Ordinary text and edge spaces.
    "plain", "two words", "", " ", "  ", " leading", "trailing space ", "a  b",
    // Quotes and escapes.
    "p: #\"x'\\y", "say \"hi\"", "it's", "'single'", "\"double\"", "back\\slash", "\\n",
    // Colons and comments.
    "a:b", "a: b", "key:", ":start", "http://h:1/p?q=1#f", "::1", "#comment", "a #b", "a#b",
    // Indicators that open other kinds of node.
    "- dash", "-", "--- doc", "...", "? q", "&anchor *alias", "*star", "!tag", "!!str x",
    "%TAG", "@at", "`tick", "|pipe", ">fold", "[flow]", "{map}", "a, b", ",lead", "<<",
    "=", "./rel", ".",
    // Numbers, words and dates a reader would take for something else.
    "1234", "-1", "+1", "0", "007", "0x1F", "0o17", "0b101", "1_000", "1.5", "1e3", ".5",
    ".inf", "-.Inf", ".NaN", "12:30:45", "2001-12-14", "2001-12-14t21:59:43.10-05:00",
    "yes", "No", "y", "N", "on", "OFF", "true", "True", "FALSE", "null", "Null", "NULL", "~",
    // Line breaks, tabs and controls.
    "line1\nline2", "trailing\n", "\n", "cr\r\nlf", "tab\there", "\ttab", "tab\tnl\ncr\r",
    "del\x7f" "bel\x07", std::string("nul\0inside", 10), "\x1b[0m",
    // Unicode: letters stay as they are; C1 controls, U+FFFE/U+FFFF, the
    // line separators and a byte-order mark must survive too.
    "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9",
    "c1\xc2\x80" "c1\xc2\x9f", "nel\xc2\x85" "x", "ls\xe2\x80\xa8" "ps\xe2\x80\xa9",
    "bom\xef\xbb\xbf", "\xef\xbb\xbf" "lead", "nonchars\xef\xbf\xbe\xef\xbf\xbf",
    "\xc2\xa0nbsp\xc2\xa0", "\xe3\x80\x80wide",
};

}  // namespace testdata
