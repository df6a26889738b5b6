// The API's reply text: the reply buffer, the string buffers, the records and how each kind
// of field prints, and the status section every reply begins with.
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "api/api.h"
#include "api/api_text.h"
#include "base/log.h"
#include "common/klist.h"
#include "pool/pool.h"

namespace {

// Passed without a copy by api_message, which works because a literal lives as long as the
// process.
constexpr const char* kApiDescription = "jansson 2.6";
constexpr int kStrBufsPerAlloc = 2;
constexpr std::size_t kStrBufRound = 4096;

// One item of the "StrBufs" store.
struct StrBufData {
    // Null until the first StrBuf::add on the item. The memory stays with the item when it goes
    // back to the list, so the next user starts with a buffer that has already grown; ~IoData
    // frees it.
    char* buf;
    // Bytes allocated at buf, 0 while buf is null. The first add relies on a fresh item starting
    // out zeroed.
    std::size_t siz;
    // Length of the text without its NUL; once buf exists, len + 1 never exceeds siz.
    std::size_t len;
};

// Being noreturn, it lets callers use the pointer after their null check without a further branch.
[[noreturn]] void out_of_memory_exit() {
    // The reply cannot be built: the process cannot go on serving anything sensible.
    std::exit(1);
}

void json_escape(std::string& out, const char* text) {
    // Read as unsigned so that bytes from 0x80 up, such as those of UTF-8 text, pass through
    // unchanged; as signed chars they would be negative and fall into the control character
    // branch.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", *p);
            out += esc;
        } else {
            out += static_cast<char>(*p);
        }
    }
}

// What stands in a plain field name for a character that would end or split the field, or
// start an escape: names come from outside too (a pool's reject reason names its counter).
constexpr char kPlainNameStandIn = '_';

// Replaces where api_plain_escape would add a backslash, so a name keeps its length: "a=b,c"
// becomes "a_b_c". Only print_data's plain form uses it; JSON names are quoted and escaped
// instead.
void plain_name(std::string& out, const std::string& name) {
    for (const char ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        const bool breaks =
            ch == ',' || ch == '=' || ch == '|' || ch == '\\' || u < 0x20 || u == 0x7f;
        out += breaks ? kPlainNameStandIn : ch;
    }
}

// Copies the bytes instead of dereferencing a cast pointer, so it works the same for a caller's
// variable and for the raw bytes kept in a field, whatever their alignment. T must be the type
// that was stored.
template <typename T>
T read_value(const void* v) {
    T out;
    std::memcpy(&out, v, sizeof out);
    return out;
}

const char* text_of(const void* v) { return static_cast<const char*>(v); }

// ---- how each kind of field prints ------------------------------------------------------

// A writer appends one value; `format` is its row's printf format, where it has one.
using ValueWriter = void (*)(std::string& out, const char* format, const void* v, bool isjson);

// For text that may hold separators: plain replies get it with backslashes, JSON as a quoted
// string.
void write_escaped(std::string& out, const char*, const void* v, bool isjson) {
    if (isjson)
        api_add_quoted(out, text_of(v));
    else
        api_plain_escape(out, text_of(v));
}

// In a plain reply the text goes out untouched, so a ',' or '|' inside it would read as the end of
// a field or record. Such text belongs in API_ESCAPE.
void write_text(std::string& out, const char*, const void* v, bool isjson) {
    if (isjson)
        api_add_quoted(out, text_of(v));
    else
        out += text_of(v);
}

// A whole number, widened to `Wide` and printed in decimal.
template <typename T,
          typename Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>
void write_whole(std::string& out, const char*, const void* v, bool) {
    char buf[kApiNumberBuf];
    // The format follows Wide and not T, since the two can differ in sign: API_TIME reads a time_t
    // but prints through "%llu", so -1 comes out as 18446744073709551615. Widening also makes a
    // uint8_t of 65 print as 65 and not as the letter A.
    std::snprintf(buf, sizeof buf, std::is_signed_v<Wide> ? "%lld" : "%llu",
                  static_cast<Wide>(read_value<T>(v)));
    out += buf;
}

// Hexadecimal with eight digits; JSON quotes it.
void write_hex32(std::string& out, const char*, const void* v, bool isjson) {
    char buf[kApiNumberBuf];
    // JSON has no hexadecimal numbers, hence the quotes there. The zero padding makes 0x1f print
    // as 0x0000001f.
    std::snprintf(buf, sizeof buf, isjson ? "\"0x%08" PRIx32 "\"" : "0x%08" PRIx32,
                  read_value<uint32_t>(v));
    out += buf;
}

// A floating value times `Scale` in the row's format; in JSON one that is not finite
// prints as 0.
template <typename T, int Scale = 1>
void write_real(std::string& out, const char* format, const void* v, bool isjson) {
    // The scale is applied after the conversion to double: API_PERCENT turns a ratio of 0.125 into
    // 12.5, printed as "12.5000".
    double value = static_cast<double>(read_value<T>(v)) * Scale;
    // JSON has no spelling for NaN or infinity, and one such value would make the whole reply
    // unparsable. The plain form keeps what printf writes for them.
    if (isjson && !std::isfinite(value)) value = 0;
    char buf[kApiNumberBuf];
    // The longest format in kKinds is "%.15f": a sign, 309 digits, the point and 15 decimals make
    // 326 characters, well inside kApiNumberBuf.
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

// The bare words are JSON literals, so both reply forms share them and no quotes are added.
void write_bool(std::string& out, const char*, const void* v, bool) {
    out += read_value<bool>(v) ? "true" : "false";
}

void write_timeval(std::string& out, const char*, const void* v, bool) {
    const auto tv = read_value<struct timeval>(v);
    char buf[kApiNumberBuf];
    // Microseconds are padded to six digits because they are a fraction: 5 s and 42 us must read
    // 5.000042, not 5.42.
    std::snprintf(buf, sizeof buf, "%lld.%06ld", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec));
    out += buf;
}

// One kind of field: the bytes a copied value keeps (0 for the text kinds, which copy up
// to their NUL), its writer and the writer's format.
struct KindFormat {
    int kind;
    // Zero doubles as the mark that is_text_kind tests, so a kind with a fixed-size value must
    // never have 0 here.
    std::size_t size;
    ValueWriter write;
    // Writers that ignore the format leave it null; write_real hands it straight to snprintf, so
    // each of its rows needs one that takes a double.
    const char* format = nullptr;
};

// Three types must agree for each kind: the one its API_ADDER line takes, the one sized here and
// the one its writer reads. If they differ, the copy or the print reads the wrong number of bytes.
// A new kind needs its row at the position of its enum value.
constexpr KindFormat kKinds[] = {
    {.kind = API_ESCAPE, .size = 0, .write = write_escaped},
    {.kind = API_STRING, .size = 0, .write = write_text},
    {.kind = API_CONST, .size = 0, .write = write_text},
    {.kind = API_UINT8, .size = sizeof(uint8_t), .write = write_whole<uint8_t>},
    {.kind = API_INT16, .size = sizeof(int16_t), .write = write_whole<int16_t>},
    {.kind = API_UINT16, .size = sizeof(uint16_t), .write = write_whole<uint16_t>},
    {.kind = API_INT, .size = sizeof(int), .write = write_whole<int>},
    {.kind = API_UINT, .size = sizeof(unsigned), .write = write_whole<unsigned>},
    {.kind = API_UINT32, .size = sizeof(uint32_t), .write = write_whole<uint32_t>},
    {.kind = API_HEX32, .size = sizeof(uint32_t), .write = write_hex32},
    {.kind = API_UINT64, .size = sizeof(uint64_t), .write = write_whole<uint64_t>},
    {.kind = API_INT64, .size = sizeof(int64_t), .write = write_whole<int64_t>},
    {.kind = API_DOUBLE, .size = sizeof(double), .write = write_real<double>, .format = "%f"},
    {.kind = API_ELAPSED, .size = sizeof(double), .write = write_real<double>, .format = "%.0f"},
    {.kind = API_BOOL, .size = sizeof(bool), .write = write_bool},
    {.kind = API_TIMEVAL, .size = sizeof(struct timeval), .write = write_timeval},
    // Times print as unsigned numbers.
    {.kind = API_TIME, .size = sizeof(time_t), .write = write_whole<time_t, unsigned long long>},
    {.kind = API_MHS, .size = sizeof(double), .write = write_real<double>, .format = "%.2f"},
    {.kind = API_MHTOTAL, .size = sizeof(double), .write = write_real<double>, .format = "%.4f"},
    {.kind = API_TEMP, .size = sizeof(float), .write = write_real<float>, .format = "%.2f"},
    {.kind = API_UTILITY, .size = sizeof(double), .write = write_real<double>, .format = "%.2f"},
    {.kind = API_FREQ, .size = sizeof(double), .write = write_real<double>, .format = "%.2f"},
    {.kind = API_VOLTS, .size = sizeof(float), .write = write_real<float>, .format = "%.3f"},
    {.kind = API_HS, .size = sizeof(double), .write = write_real<double>, .format = "%.15f"},
    {.kind = API_DIFF, .size = sizeof(double), .write = write_real<double>, .format = "%.8f"},
    {.kind = API_PERCENT,
     .size = sizeof(double),
     .write = write_real<double, 100>,
     .format = "%.4f"},
    {.kind = API_AVG, .size = sizeof(float), .write = write_real<float>, .format = "%.3f"},
};

// The table holds every kind, in the order of their values, so a kind is its row's index.
constexpr bool kinds_in_order() {
    // Comparing the counts first keeps the loop below from indexing past a table that is too
    // short.
    if (std::size(kKinds) != API_KIND_COUNT) return false;
    for (int i = 0; i < API_KIND_COUNT; ++i)
        if (kKinds[i].kind != i) return false;
    return true;
}
// format_value and api_add_data_full index kKinds directly by kind, so a missing or misplaced row
// would print values with another kind's writer. This stops the build instead.
static_assert(kinds_in_order(), "one row per API kind, in the order of the kinds");

// Indexes without a check: both callers have already made sure that the kind is in range.
bool is_text_kind(int kind) { return kKinds[kind].size == 0; }

void format_value(std::string& out, const ApiField& f, bool isjson) {
    // api_add_data_full has already replaced bad kinds, so this catches only a field whose kind
    // was set some other way. The word is still printed, since the name and its ':' or '=' are out
    // and need a value after them.
    if (f.kind < 0 || f.kind >= API_KIND_COUNT) {
        applog(LOG_ERR, "API: unknown2 data type %d ignored", f.kind);
        out += isjson ? "\"Unknown\"" : "Unknown";
        return;
    }
    // A borrowed value is read here, at print time, so the reply shows what the pointed-to
    // variable holds now and not what it held when the field was added. Owned values come from
    // text or scalar, by the same test that chose where to store them.
    const void* v = !f.owns_value          ? f.value
                    : is_text_kind(f.kind) ? static_cast<const void*>(f.text.c_str())
                                           : static_cast<const void*>(f.scalar.data());
    const KindFormat& row = kKinds[f.kind];
    row.write(out, row.format, v, isjson);
}

}  // namespace

void api_add_quoted(std::string& out, const char* text) {
    out += '"';
    json_escape(out, text);
    out += '"';
}

void api_plain_escape(std::string& out, const char* text) {
    for (const char* p = text; *p; ++p) {
        // The backslash is escaped too, so that a reader can undo the escaping without ambiguity:
        // "a,b\" becomes "a\,b\\". Control characters pass through unchanged, unlike in JSON.
        if (*p == ',' || *p == '=' || *p == '|' || *p == '\\') out += '\\';
        out += *p;
    }
}

// ---- reply buffer ---------------------------------------------------------------------

IoData::IoData() {
    // Comes from malloc because api_io_add grows it with realloc and the destructor releases it
    // with free.
    buffer = static_cast<char*>(std::malloc(kIoStartSize));
    if (!buffer) {
        applog(LOG_ERR, "OOM buf siz=%d tot=%d ext=%d", kIoStartSize, 0, 0);
        out_of_memory_exit();
    }
    size = kIoStartSize;
    cur = buffer;
    *cur = '\0';
    strbufs = k_new_list("StrBufs", sizeof(StrBufData), kStrBufsPerAlloc, 0, false);
}

IoData::~IoData() {
    if (strbufs) {
        // Only items on the list are visited, and a live StrBuf holds its item off the list and
        // puts it back later. StrBufs must therefore be gone before their IoData.
        for (KItem* it = strbufs->head; it; it = it->next)
            std::free(static_cast<StrBufData*>(it->data)->buf);
        k_free_list(strbufs);
    }
    std::free(buffer);
}

// Empties the text but keeps the grown buffer and its size, so later replies on the same IoData
// need fewer reallocations. The string buffers are left alone.
void IoData::reset() {
    cur = buffer;
    *cur = '\0';
    close = false;
}

void api_io_add(IoData* io, std::string_view text) {
    const int len = static_cast<int>(text.size());
    // Taken before the realloc: afterwards cur may point into freed memory, and this offset is
    // what rebuilds it. For the same reason `text` must not point into the buffer itself.
    const int tot = static_cast<int>(io->length());
    // Grows as soon as fewer than kIoSpare bytes would stay free behind the new text, not only
    // when the text would not fit.
    if (io->size - tot - len < kIoSpare) {
        const int need = tot + len + kIoSpare;
        int newsize = io->size + kIoGrowBy;
        // Used when one kIoGrowBy step is not enough. The division drops the remainder and the 2
        // more than makes up for it: were kIoRoundTo 1000, a need of 2500 would give 4000.
        if (newsize < need) newsize = (need / kIoRoundTo + 2) * kIoRoundTo;
        char* grown = static_cast<char*>(std::realloc(io->buffer, newsize));
        if (!grown) {
            applog(LOG_ERR, "OOM buf siz=%d tot=%d ext=%d", io->size, tot, len);
            out_of_memory_exit();
        }
        io->buffer = grown;
        io->cur = grown + tot;
        io->size = newsize;
    }
    std::memcpy(io->cur, text.data(), text.size());
    io->cur += len;
    *io->cur = '\0';
}

void api_io_add(IoData* io, const char* text) { api_io_add(io, std::string_view(text)); }

// ---- string buffers -------------------------------------------------------------------

StrBuf::StrBuf(IoData* io) : list_(io->strbufs), item_(k_unlink_head(list_)) {
    // The item was taken off the list in the initializer and stays off while this object lives, so
    // several StrBufs in use at once never share a buffer.
    if (!item_) {
        applog(LOG_ERR, "Failed to malloc escape buf %d", static_cast<int>(kStrBufRound));
        out_of_memory_exit();
    }
    auto* d = static_cast<StrBufData*>(item_->data);
    d->len = 0;
    // A reused item still holds its last user's text, which has to be cut; a new one has no buffer
    // yet.
    if (d->buf) d->buf[0] = '\0';
}

// Goes back to the head, where the constructor takes from, so the buffer used last, which has most
// likely grown already, is the next one handed out.
StrBuf::~StrBuf() { k_add_head(list_, item_); }

void StrBuf::add(const char* text) {
    auto* d = static_cast<StrBufData*>(item_->data);
    const std::size_t add = std::strlen(text);
    // The 1 is for the NUL, which len does not count.
    if (d->len + add + 1 > d->siz) {
        // Rounds the added text and its NUL up to whole steps of 4096: 10 characters grow the
        // buffer by 4096, 5000 by 8192. Growing by the added size alone is enough because len
        // never exceeds siz.
        const std::size_t grow = (add + 1 + kStrBufRound - 1) / kStrBufRound * kStrBufRound;
        // With a null buf, as on the first add, realloc acts as malloc. The block may move, so
        // pointers from an earlier c_str() end here.
        char* grown = static_cast<char*>(std::realloc(d->buf, d->siz + grow));
        if (!grown) {
            applog(LOG_ERR, "Failed to malloc escape buf %d", static_cast<int>(d->siz + grow));
            out_of_memory_exit();
        }
        d->buf = grown;
        d->siz += grow;
    }
    // The extra byte copies the NUL of `text` along.
    std::memcpy(d->buf + d->len, text, add + 1);
    d->len += add;
}

void StrBuf::addf(const char* fmt, ...) {
    // Formatted text longer than 511 characters is cut to fit; long strings should go through add,
    // which has no such limit.
    char buf[kApiNumberBuf];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    add(buf);
}

const char* StrBuf::c_str() const {
    const auto* d = static_cast<const StrBufData*>(item_->data);
    // Nothing has been allocated if add was never called, and callers still get a valid empty
    // string.
    return d->buf ? d->buf : "";
}

// ---- records --------------------------------------------------------------------------

ApiData* api_add_data_full(ApiData* root, const char* name, int kind, const void* value,
                           bool copy) {
    ApiField f;
    f.name = name;
    // Keeps the field and makes its value the text "Unknown", so the record does not lose a
    // column. Copying is turned off because the literal outlives the record.
    if (kind < 0 || kind >= API_KIND_COUNT) {
        applog(LOG_ERR, "API: unknown1 data type %d ignored", kind);
        kind = API_CONST;
        value = "Unknown";
        copy = false;
    }
    // A null value of whatever kind prints as the text "(null)"; the kind has to change as well,
    // or a number writer would read the literal's bytes.
    if (!value) {
        kind = API_CONST;
        value = "(null)";
        copy = false;
    }
    f.kind = kind;
    // With copy false only the pointer is kept, and it must stay valid until print_data has run.
    // Locals of the caller that end sooner need copy true.
    f.owns_value = copy;
    if (!copy) {
        f.value = value;
    } else if (is_text_kind(kind)) {
        f.text = static_cast<const char*>(value);  // copies stop at the text's NUL
    } else {
        // Copies exactly the bytes that the kind's writer will read back through read_value.
        std::memcpy(f.scalar.data(), value, kKinds[kind].size);
    }
    root->fields.push_back(std::move(f));
    // Returns the record it was given, so that calls can be nested or chained.
    return root;
}

// The typed pointer is the point of these wrappers: passing an int* to api_add_uint64 does not
// compile, while the void* of api_add_data_full would take it and read too many bytes.
#define API_ADDER(fn, type, kind)                                                \
    ApiData* fn(ApiData* root, const char* name, const type* value, bool copy) { \
        return api_add_data_full(root, name, kind, value, copy);                 \
    }
API_ADDER(api_add_escape, char, API_ESCAPE)
API_ADDER(api_add_string, char, API_STRING)
API_ADDER(api_add_const, char, API_CONST)
API_ADDER(api_add_uint8, uint8_t, API_UINT8)
API_ADDER(api_add_int16, int16_t, API_INT16)
API_ADDER(api_add_uint16, uint16_t, API_UINT16)
API_ADDER(api_add_int, int, API_INT)
API_ADDER(api_add_uint, unsigned, API_UINT)
API_ADDER(api_add_uint32, uint32_t, API_UINT32)
API_ADDER(api_add_hex32, uint32_t, API_HEX32)
API_ADDER(api_add_uint64, uint64_t, API_UINT64)
API_ADDER(api_add_int64, int64_t, API_INT64)
API_ADDER(api_add_double, double, API_DOUBLE)
API_ADDER(api_add_elapsed, double, API_ELAPSED)
API_ADDER(api_add_bool, bool, API_BOOL)
API_ADDER(api_add_timeval, struct timeval, API_TIMEVAL)
API_ADDER(api_add_time, time_t, API_TIME)
API_ADDER(api_add_mhs, double, API_MHS)
API_ADDER(api_add_mhtotal, double, API_MHTOTAL)
API_ADDER(api_add_temp, float, API_TEMP)
API_ADDER(api_add_utility, double, API_UTILITY)
API_ADDER(api_add_freq, double, API_FREQ)
API_ADDER(api_add_volts, float, API_VOLTS)
API_ADDER(api_add_hs, double, API_HS)
API_ADDER(api_add_diff, double, API_DIFF)
API_ADDER(api_add_percent, double, API_PERCENT)
API_ADDER(api_add_avg, float, API_AVG)
#undef API_ADDER

void print_data(IoData* io, const ApiData* root, bool isjson, bool precom) {
    // The record is built whole and added to the reply in one go. Fields A=1 and B=2 give
    // {"A":1,"B":2} in JSON and A=1,B=2| in plain form; a record without fields gives {} or a lone
    // '|'.
    std::string out;
    // For a record that follows another in the same section; it is written in both reply forms.
    if (precom) out += ',';
    if (isjson) out += '{';
    bool first = true;
    for (const ApiField& f : root->fields) {
        if (!first) out += ',';
        first = false;
        if (isjson) {
            api_add_quoted(out, f.name.c_str());
            out += ':';
        } else {
            // A plain name has its separators replaced, while a value is escaped or not according
            // to its kind.
            plain_name(out, f.name);
            out += '=';
        }
        format_value(out, f, isjson);
    }
    out += isjson ? '}' : '|';
    api_io_add(io, out);
}

void api_open_section(IoData* io, const char* name, bool isjson, bool plain_prefix) {
    if (isjson) {
        // The leading comma follows the status array, which api_message leaves inside an open
        // object. The name is not escaped here, so it must hold no quote or backslash.
        std::string open = ",\"";
        open += name;
        open += "\":[";
        api_io_add(io, open);
        // Remembers that this array is still open; reset() clears the mark for the next reply.
        io->close = true;
    } else if (plain_prefix) {
        // In plain form the section name becomes the first item of the record that follows, as in
        // "NAME,A=1|".
        api_io_add(io, name);
        api_io_add(io, ",");
    }
}

// ---- status section -------------------------------------------------------------------

namespace {

// c.param tells which arguments the printf format in c.text takes, and in which order. A table
// entry whose text does not match its param makes snprintf read arguments that are not there.
std::string status_text(const ApiCode& c, int paramid, const char* param2) {
    // Passing null for %s is undefined, so a missing string becomes an empty one.
    const char* p2 = param2 ? param2 : "";
    char buf[1024];
    switch (c.param) {
        case PARAM_PMAX:
            std::snprintf(buf, sizeof buf, c.text, total_pools);
            break;
        case PARAM_POOLMAX:
            // Pools count from 0, so the highest valid number is one below the total: with 3 pools
            // the text shows 2.
            std::snprintf(buf, sizeof buf, c.text, paramid, total_pools - 1);
            break;
        case PARAM_CMD:
        case PARAM_STR:
            std::snprintf(buf, sizeof buf, c.text, p2);
            break;
        case PARAM_POOL: {
            const char* url = "";
            // The message may be about a pool number that does not exist, so the pointers are
            // followed only after the range check; otherwise the number is shown with an empty
            // URL.
            if (paramid >= 0 && paramid < total_pools && pools[paramid] && pools[paramid]->rpc_url)
                url = pools[paramid]->rpc_url;
            std::snprintf(buf, sizeof buf, c.text, paramid, url);
            break;
        }
        case PARAM_BOTH:
            std::snprintf(buf, sizeof buf, c.text, paramid, p2);
            break;
        case PARAM_BOOL:
            std::snprintf(buf, sizeof buf, c.text, paramid ? "true" : "false");
            break;
        case PARAM_SET:
            // Text first, then number: the reverse of PARAM_BOTH.
            std::snprintf(buf, sizeof buf, c.text, p2, paramid);
            break;
        case PARAM_PGA:
        case PARAM_ASC:
        case PARAM_PID:
        case PARAM_INT:
            std::snprintf(buf, sizeof buf, c.text, paramid);
            break;
        case PARAM_DMAX:
            buf[0] = '\0';
            break;
        default:
            // Printed through "%s" so that a percent sign in the text is not taken for a
            // conversion.
            std::snprintf(buf, sizeof buf, "%s", c.text);
            break;
    }
    return buf;
}

}  // namespace

void api_message(IoData* io, int code, int paramid, const char* param2, bool isjson) {
    // Indexed by the value of ApiSeverity, so the letters must keep the order of that enum. End is
    // never looked up, as the search stops there.
    static constexpr char kSeverity[] = {'E', 'W', 'I', 'S'};
    const ApiCode* found = nullptr;
    // The table has no stored length: the entry with severity End closes it, and the first entry
    // with a matching code wins.
    for (const ApiCode* c = codes; c->severity != ApiSeverity::End; ++c)
        if (c->code == code) {
            found = c;
            break;
        }
    // These defaults describe a code that the table lacks. Code 9999 would then give STATUS F,
    // Code -1 and Msg "9999", so the number still reaches the client.
    char severity[2] = {'F', '\0'};
    int shown = -1;
    std::string msg;
    if (found) {
        severity[0] = kSeverity[static_cast<int>(found->severity)];
        shown = code;
        msg = status_text(*found, paramid, param2);
    } else {
        msg = std::to_string(code);
    }
    ApiData root;
    api_add_string(&root, "STATUS", severity, true);
    api_add_time(&root, "When", &io->when, true);
    api_add_int(&root, "Code", &shown, true);
    api_add_escape(&root, "Msg", msg.c_str(), true);
    api_add_escape(&root, "Description", kApiDescription, false);
    // Only the array is closed below. The outer object stays open, so that api_open_section can
    // add its section to the same object.
    if (isjson) api_io_add(io, "{\"STATUS\":[");
    print_data(io, &root, isjson, false);
    if (isjson) api_io_add(io, "]");
}
