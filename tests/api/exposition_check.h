// A checker of the Prometheus text exposition format (version 0.0.4), for tests: the rules
// a scraper enforces (line grammar, names, label escapes, values, one TYPE and HELP per
// family before its samples, families not split, no repeated series) and the naming
// conventions a linter asks for (counters end in _total, nothing else does).
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace exposition {

// The cast matters because isalpha is undefined for negative char values, which bytes above 0x7F
// can be.
inline bool name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
inline bool name_char(char c) {
    return name_start(c) || std::isdigit(static_cast<unsigned char>(c));
}

inline bool valid_metric_name(const std::string& s) {
    if (s.empty() || !name_start(s[0])) return false;
    for (char c : s)
        if (!name_char(c)) return false;
    return true;
}

inline bool valid_label_name(const std::string& s) {
    // The colon is legal in metric names only, so it is excluded here and again in the loop, as
    // name_start and name_char both accept it. Names starting with two underscores are reserved
    // for Prometheus itself.
    if (s.empty() || s[0] == ':' || !name_start(s[0]) || s.rfind("__", 0) == 0) return false;
    for (char c : s)
        if (c == ':' || !name_char(c)) return false;
    return true;
}

inline bool valid_value(const std::string& s) {
    if (s == "NaN" || s == "+Inf" || s == "-Inf") return true;
    // Needed before strtod, which would leave `end` on the terminator of an empty string and so
    // let it pass.
    if (s.empty()) return false;
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    // The whole text must be consumed. The search for n or N turns away spellings strtod takes by
    // itself, such as "inf" and "nan"; the accepted ones were matched exactly above.
    return end && *end == '\0' && s.find_first_of("nN") == std::string::npos;
}

// Label values are UTF-8: every sequence well formed, shortest form, no surrogate.
inline bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char lead = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; a stray continuation byte (0x80 to
        // 0xBF) or a lead from 0xF8 up gives 0 and is refused.
        size_t len = lead < 0x80             ? 1
                     : (lead & 0xE0) == 0xC0 ? 2
                     : (lead & 0xF0) == 0xE0 ? 3
                     : (lead & 0xF8) == 0xF0 ? 4
                                             : 0;
        if (len == 0 || i + len > s.size()) return false;
        // The mask keeps the lead's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. C3
        // A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        unsigned cp = len == 1 ? lead : lead & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // Smallest code point that needs each length, indexed by `len`. C0 80 decodes to 0, below
        // 0x80, so this overlong form fails.
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

struct Sample {
    std::string name;
    // The map sorts by label name, so errors() gets the same key for the same labels in whatever
    // order they were written.
    std::map<std::string, std::string> labels;  // values unescaped
    std::string value;
};

// Parses one sample line; false with a reason when it breaks the grammar.
inline bool parse_sample(const std::string& line, Sample* out, std::string* why) {
    // `i` is the cursor through the whole line; each stage leaves it on the first character it has
    // not consumed.
    size_t i = 0;
    while (i < line.size() && name_char(line[i])) ++i;
    out->name = line.substr(0, i);
    // The comma operator stores the reason and then returns false; the other failures here use the
    // same form.
    if (!valid_metric_name(out->name)) return *why = "bad metric name", false;
    if (i < line.size() && line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
            size_t k = i;
            while (k < line.size() && line[k] != '=') ++k;
            const std::string label = line.substr(i, k - i);
            if (!valid_label_name(label)) return *why = "bad label name '" + label + "'", false;
            if (k + 1 >= line.size() || line[k + 1] != '"') return *why = "unquoted label", false;
            std::string value;
            size_t j = k + 2;
            // An escape moves `j` onto the escaped character, so an escaped quote joins the value
            // instead of ending it.
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\') {
                    if (++j >= line.size()) return *why = "dangling escape", false;
                    if (line[j] == 'n')
                        value += '\n';
                    else if (line[j] == '\\' || line[j] == '"')
                        value += line[j];
                    else
                        return *why = "bad escape", false;
                } else {
                    value += line[j];
                }
            }
            if (j >= line.size()) return *why = "unterminated label value", false;
            // Checked after unescaping, on the value a scraper would end up with.
            if (!valid_utf8(value)) return *why = "label value not UTF-8", false;
            if (out->labels.count(label)) return *why = "repeated label " + label, false;
            out->labels[label] = value;
            i = j + 1;
            // A comma just before the closing brace is accepted: the loop then sees the brace and
            // ends.
            if (i < line.size() && line[i] == ',') ++i;
        }
        if (i >= line.size()) return *why = "unterminated label set", false;
        ++i;
    }
    // Exactly one blank separates the value. A second one would make the value empty, which
    // valid_value refuses.
    if (i >= line.size() || line[i] != ' ') return *why = "no blank before the value", false;
    const std::string rest = line.substr(i + 1);
    const size_t sp = rest.find(' ');
    // Without a timestamp `sp` is npos and substr takes all that is left.
    out->value = rest.substr(0, sp);
    if (!valid_value(out->value)) return *why = "bad value '" + out->value + "'", false;
    if (sp != std::string::npos) {
        const std::string ts = rest.substr(sp + 1);
        // A blank is not in the allowed set either, so trailing blanks or a further field fail
        // here.
        if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string::npos)
            return *why = "bad timestamp", false;
    }
    return true;
}

// Every rule the text breaks, one message per finding; empty when it is well formed.
inline std::vector<std::string> errors(const std::string& text) {
    std::vector<std::string> found;
    if (!text.empty() && text.back() != '\n') found.push_back("text does not end with a newline");
    std::map<std::string, std::string> types;
    // `closed` holds families already left. `series` holds both sample keys and "family#seen"
    // markers; they cannot collide, because a key has '{' where a marker has '#' and metric names
    // contain neither.
    std::set<std::string> helps, closed, series;
    std::string current;
    size_t line_no = 0;
    size_t pos = 0;
    // Maps the sample names of a histogram or summary to their family, but only if its TYPE line
    // came earlier. A counter or gauge that happens to end in _count keeps its own name.
    const auto family_of = [&](const std::string& name) {
        for (const char* suffix : {"_bucket", "_count", "_sum"}) {
            const std::string s = suffix;
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
                const std::string base = name.substr(0, name.size() - s.size());
                if (types.count(base) && (types[base] == "histogram" || types[base] == "summary"))
                    return base;
            }
        }
        return name;
    };
    // Families must be contiguous. For lines of a, b, a, entering b closes a, and the second a is
    // then found in `closed` and reported as split.
    const auto enter = [&](const std::string& family, const std::string& where) {
        if (family == current) return;
        if (closed.count(family)) found.push_back(where + ": family " + family + " is split");
        if (!current.empty()) closed.insert(current);
        current = family;
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without its newline is still checked; `pos` then lies past the end and stops
        // the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::string where = "line " + std::to_string(++line_no);
        if (line.empty()) continue;
        if (line[0] == '#') {
            // Both prefixes are 7 characters long, and the character at index 2 tells them apart.
            // Other comment lines are ignored and do not end the current family.
            if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
                const bool help = line[2] == 'H';
                const std::string rest = line.substr(7);
                const size_t sp = rest.find(' ');
                const std::string name = rest.substr(0, sp);
                if (!valid_metric_name(name)) found.push_back(where + ": bad name in " + line);
                // HELP and TYPE lines enter the family too, so another family's lines between them
                // and the samples count as a split.
                enter(name, where);
                if (help) {
                    if (!helps.insert(name).second)
                        found.push_back(where + ": second HELP " + name);
                    const std::string doc = sp == std::string::npos ? "" : rest.substr(sp + 1);
                    // Only a doubled backslash and \n are valid. Skipping the second character of
                    // a valid pair keeps the latter half of a doubled backslash from being read as
                    // the start of another escape.
                    for (size_t k = 0; k < doc.size(); ++k)
                        if (doc[k] == '\\' &&
                            (k + 1 >= doc.size() || (doc[k + 1] != '\\' && doc[k + 1] != 'n')))
                            found.push_back(where + ": bad escape in HELP");
                        else if (doc[k] == '\\')
                            ++k;
                } else {
                    const std::string type = sp == std::string::npos ? "" : rest.substr(sp + 1);
                    static const std::set<std::string> kinds = {"counter", "gauge", "histogram",
                                                                "summary", "untyped"};
                    if (!kinds.count(type)) found.push_back(where + ": unknown type " + type);
                    if (types.count(name)) found.push_back(where + ": second TYPE " + name);
                    // The marker is set by the family's first sample, so this catches a TYPE line
                    // that arrives too late.
                    if (series.count(name + "#seen"))
                        found.push_back(where + ": TYPE after samples of " + name);
                    types[name] = type;
                    // Requires more than 6 characters, so the bare name "_total" does not count as
                    // having the suffix.
                    const bool total =
                        name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
                    if (type == "counter" && !total)
                        found.push_back(where + ": counter " + name + " does not end in _total");
                    if (type != "counter" && total)
                        found.push_back(where + ": " + type + " " + name + " ends in _total");
                }
            }
            continue;
        }
        Sample s;
        std::string why;
        if (!parse_sample(line, &s, &why)) {
            found.push_back(where + ": " + why + ": " + line);
            // A line that does not parse is reported once and leaves the family and series records
            // alone.
            continue;
        }
        const std::string family = family_of(s.name);
        enter(family, where);
        series.insert(family + "#seen");
        // The key leaves out value and timestamp, so one series given twice with different values
        // is still a repeat. The 0x1F byte marks where each label ends.
        std::string key = s.name + "{";
        for (const auto& [k, v] : s.labels) key += k + "=" + v + "\x1f";
        if (!series.insert(key).second) found.push_back(where + ": repeated series " + line);
    }
    return found;
}

// The samples, keyed by the name and the label text as written ("name{a=\"1\"}").
inline std::map<std::string, std::string> samples(const std::string& text) {
    // Does no checking of its own; that is the job of errors(). If a key occurs twice, the later
    // value wins.
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // Label values may contain blanks, so the search for the separating blank starts at the
        // last closing brace, or at 0 when there are no labels.
        const size_t close = line.rfind('}');
        const size_t sp = line.find(' ', close == std::string::npos ? 0 : close);
        if (sp == std::string::npos) continue;
        // A second blank starts a timestamp, which is cut off: "up 1 17" has blanks at 2 and 4, so
        // one character, "1", is kept. Without it npos takes the rest of the line.
        const size_t sp2 = line.find(' ', sp + 1);
        out[line.substr(0, sp)] =
            line.substr(sp + 1, sp2 == std::string::npos ? sp2 : sp2 - sp - 1);
    }
    return out;
}

}  // namespace exposition
