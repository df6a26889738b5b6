// The API server: reply shapes in both forms, joined requests, errors, access rules and
// the behaviour toward misbehaving clients, in process on an ephemeral port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/stats.h"
#include "backend/ckb.h"
#include "backend/runtime.h"
#include "base/option_values.h"
#include "frontend/runtime.h"
#include "loopback_clients.h"
#include "pool/pool.h"
#include "pool/share.h"

namespace {

// The field names of a plain record, in order.
std::vector<std::string> plain_names(const std::string& record) {
    // An escaped comma stays inside its field, so "A=x\,y,B=2" gives the names A and B. The caller
    // has to pass text that starts at a field: a leading comma yields an empty first name, and a
    // section word such as "SUMMARY" is returned as if it were a name.
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < record.size()) {
        std::size_t end = at;
        while (end < record.size() && record[end] != ',') {
            // A backslash and the character after it are stepped over as a pair, so an escaped
            // comma does not end the field. If the record ends in a lone backslash, end passes the
            // size by one; substr clamps the length and the loop then stops.
            if (record[end] == '\\') ++end;
            ++end;
        }
        const std::string field = record.substr(at, end - at);
        // A field without '=' is returned whole, because find gives npos and substr then takes
        // everything.
        names.push_back(field.substr(0, field.find('=')));
        // A comma at the very end of the record adds no empty name, since at then equals the size
        // and the loop ends.
        at = end + 1;
    }
    return names;
}

// Splits a plain reply into its records (text between '|').
std::vector<std::string> plain_records(const std::string& reply) {
    // A reply "a|b|" and an unterminated "a|b" both give two records, so tests that care about the
    // closing '|' must look at the reply itself. An empty record between two bars is kept.
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (reply[i] == '\\' && i + 1 < reply.size()) {
            // The pair is copied with its backslash, so plain_names still recognises the escape
            // when it gets the record later.
            cur += reply[i];
            cur += reply[++i];
        } else if (reply[i] == '|') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += reply[i];
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Returns a new reference that the caller must release with json_decref. Bad text is reported here
// as a non-fatal failure and null comes back, which is why callers assert or test the root before
// they rely on it.
json_t* parse(const std::string& text) {
    json_error_t err;
    json_t* root = json_loads(text.c_str(), 0, &err);
    EXPECT_NE(root, nullptr) << err.text << " in: " << text;
    return root;
}

// The names of an object's members, in the order of the reply text.
std::vector<std::string> json_names_in_order(const std::string& text, json_t* obj) {
    // The order comes from searching the text, not from jansson's iteration. Each name is looked
    // up by its first occurrence, so the text must begin close enough to the object that no
    // earlier section uses the same name.
    std::vector<std::pair<std::size_t, std::string>> found;
    const char* key;
    json_t* value;
    json_object_foreach(obj, key, value) {
        // The quotes and the colon are part of the search, so a value with the same spelling is
        // not taken for the name. A name that is not found gets npos and sorts last.
        found.emplace_back(text.find("\"" + std::string(key) + "\":"), key);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(f.second);
    return names;
}

// The order is part of the check: the plain and the JSON summary are both compared with this list
// by equality, so a field that is added, dropped or moved in either form fails the test.
const std::vector<std::string> kSummaryFields = {"Elapsed",
                                                 "GHS 5s",
                                                 "GHS av",
                                                 "GHS theory",
                                                 "RT HASHRATE",
                                                 "AV HASHRATE",
                                                 "THEORY HASHRATE",
                                                 "Found Blocks",
                                                 "Getworks",
                                                 "Accepted",
                                                 "Rejected",
                                                 "Hardware Errors",
                                                 "Utility",
                                                 "Discarded",
                                                 "Stale",
                                                 "Get Failures",
                                                 "Local Work",
                                                 "Remote Failures",
                                                 "Network Blocks",
                                                 "Total MH",
                                                 "Work Utility",
                                                 "Difficulty Accepted",
                                                 "Difficulty Rejected",
                                                 "Difficulty Stale",
                                                 "Best Share",
                                                 "Device Hardware%",
                                                 "Device Rejected%",
                                                 "Pool Rejected%",
                                                 "Pool Stale%",
                                                 "Last getwork"};

// The first entry is POOL because a pool record starts directly with a field, with no section word
// in front; the test therefore passes the record to plain_names uncut.
const std::vector<std::string> kPoolFields = {"POOL",
                                              "URL",
                                              "Status",
                                              "Priority",
                                              "Quota",
                                              "Long Poll",
                                              "Getworks",
                                              "Accepted",
                                              "Rejected",
                                              "Discarded",
                                              "Stale",
                                              "Get Failures",
                                              "Remote Failures",
                                              "User",
                                              "Last Share Time",
                                              "Diff",
                                              "Diff1 Shares",
                                              "Proxy Type",
                                              "Proxy",
                                              "Difficulty Accepted",
                                              "Difficulty Rejected",
                                              "Difficulty Stale",
                                              "Last Share Difficulty"};

class ApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        opt_algo = ALGO_CKB;
        set_frontend_runtime_type(ALGO_CKB);
        std::snprintf(g_miner_version, sizeof g_miner_version, "1.2-1.0.0");
        make_fake_version();
        if (total_pools == 0) {
            struct pool* p = add_pool();
            p->rpc_url = strdup("stratum+tcp://pool.example:3333");
            p->rpc_user = strdup("worker,a=b|c");
            p->rpc_pass = strdup("hunter2-secret");
            p->idle = false;
            p->accepted = 7;
            p->rejected = 1;
            set_current_pool(p);
        }
        int count = 0;
        get_all_created_runtime(&count);
        while (count < 2) {
            runtime_register(backend_template_ckb, ALGO_CKB);
            get_all_created_runtime(&count);
        }
        total_accepted = 7;
        total_rejected = 1;
    }

    // Answers in process, with no socket and no closing NUL byte. 'R' is the group that
    // api_check_access gives to admitted peers, so privileged commands are refused here just as
    // they are over a connection.
    std::string ask(const std::string& request) {
        return std::string(server_.answer(request, 'R'));
    }

    // Only answer() is called on this server; it is never opened and takes no port. The socket
    // tests use a second server, live_.
    ApiServer server_{ApiSettings{}};
};

TEST_F(ApiTest, PlainSummaryHasTheStatusRecordThenTheSummaryRecord) {
    const std::string reply = ask("summary");
    const std::regex status(
        R"(^STATUS=S,When=\d+,Code=11,Msg=Summary,Description=jansson 2\.6\|SUMMARY,Elapsed=)");
    EXPECT_TRUE(std::regex_search(reply, status)) << reply;
    const auto records = plain_records(reply);
    // One record for the status and one for the summary. The assertion must be fatal because
    // records[1] is read next.
    ASSERT_EQ(records.size(), 2u) << reply;
    ASSERT_EQ(records[1].rfind("SUMMARY,", 0), 0u);
    // Drops the eight characters of "SUMMARY," so that the list starts at the first field.
    EXPECT_EQ(plain_names(records[1].substr(8)), kSummaryFields);
    // The commas on both sides pin the whole value: "Accepted=70" or a longer name that ends in
    // "Accepted" would not match.
    EXPECT_NE(reply.find(",Accepted=7,Rejected=1,"), std::string::npos) << reply;
    EXPECT_NE(reply.find(",GHS 5s=0.00,"), std::string::npos);
    EXPECT_NE(reply.find(",Total MH=0.0000,"), std::string::npos);
    EXPECT_NE(reply.find(",Device Hardware%=0.0000,"), std::string::npos);
    EXPECT_NE(reply.find(",RT HASHRATE=0.00 H/s,"), std::string::npos) << reply;
    // plain_records accepts a reply without the final bar, so the terminator needs a check of its
    // own.
    EXPECT_EQ(reply.back(), '|');
}

TEST_F(ApiTest, JsonSummaryIsOneObjectWithStatusSummaryAndId) {
    const std::string reply = ask(R"({"command":"summary"})");
    json_t* root = parse(reply);
    ASSERT_TRUE(root);
    EXPECT_EQ(json_names_in_order(reply, root),
              (std::vector<std::string>{"STATUS", "SUMMARY", "id"}));
    EXPECT_EQ(json_integer_value(json_object_get(root, "id")), 1);
    // json_object_get and json_array_get return borrowed references. Only the root is released,
    // and nothing taken from it may be used after that.
    json_t* status = json_array_get(json_object_get(root, "STATUS"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(status, "STATUS")), "S");
    EXPECT_EQ(json_integer_value(json_object_get(status, "Code")), 11);
    EXPECT_STREQ(json_string_value(json_object_get(status, "Msg")), "Summary");
    EXPECT_STREQ(json_string_value(json_object_get(status, "Description")), "jansson 2.6");
    ASSERT_EQ(json_array_size(json_object_get(root, "SUMMARY")), 1u);
    json_t* summary = json_array_get(json_object_get(root, "SUMMARY"), 0);
    // Cuts the text at the section, so the name search cannot land in the STATUS section that
    // precedes it.
    const std::string section = reply.substr(reply.find("\"SUMMARY\":"));
    EXPECT_EQ(json_names_in_order(section, summary), kSummaryFields);
    // json_integer_value gives 0 for anything that is not an integer, so this also fails if the
    // count were sent as a quoted string.
    EXPECT_EQ(json_integer_value(json_object_get(summary, "Accepted")), 7);
    json_decref(root);
}

// The pool's password is in no reply, whatever is asked and in either form.
TEST_F(ApiTest, ThePoolPasswordIsInNoReply) {
    for (const char* command :
         {"summary", "pools", "devs", "stats", "config", "version", "coin", "estats", "edevs",
          "lcd", "check|pools", "summary+pools+stats+config"}) {
        for (const std::string& request :
             {std::string(command), "{\"command\":\"" + std::string(command) + "\"}"}) {
            const std::string reply = ask(request);
            EXPECT_FALSE(reply.empty()) << request;
            EXPECT_EQ(reply.find("hunter2"), std::string::npos) << request << ": " << reply;
        }
    }
}

TEST_F(ApiTest, PoolsInBothForms) {
    const std::string plain = ask("pools");
    const auto records = plain_records(plain);
    ASSERT_EQ(records.size(), 2u) << plain;
    EXPECT_NE(records[0].find("Code=7,Msg=1 Pool(s),"), std::string::npos);
    EXPECT_EQ(plain_names(records[1]), kPoolFields);
    // The URL and the user are escaped; a pool without a share shows "0".
    EXPECT_NE(plain.find("URL=stratum+tcp://pool.example:3333,Status=Alive,"), std::string::npos);
    // In the reply the user reads worker\,a\=b\|c, with one backslash before each separator. The
    // two blanks in the Diff value are part of the expected text.
    EXPECT_NE(plain.find(",User=worker\\,a\\=b\\|c,Last Share Time=0,Diff=  0.0000,"),
              std::string::npos)
        << plain;
    EXPECT_NE(plain.find(",Long Poll=(null),"), std::string::npos);

    const std::string json = ask(R"({"command":"pools"})");
    json_t* root = parse(json);
    ASSERT_TRUE(root);
    json_t* pool = json_array_get(json_object_get(root, "POOLS"), 0);
    // The same user arrives unchanged in JSON, where ',', '=' and '|' have no special meaning
    // inside a string.
    EXPECT_STREQ(json_string_value(json_object_get(pool, "User")), "worker,a=b|c");
    EXPECT_STREQ(json_string_value(json_object_get(pool, "Status")), "Alive");
    EXPECT_EQ(json_integer_value(json_object_get(pool, "Accepted")), 7);
    json_decref(root);
}

TEST_F(ApiTest, JoinedJsonSummaryPoolsNestsOneReplyPerCommand) {
    const std::string reply = ask(R"({"command":"summary+pools"})");
    json_t* root = parse(reply);
    ASSERT_TRUE(root);
    // Three members: one per command, plus the outer id.
    EXPECT_EQ(json_object_size(root), 3u);
    // Each part is an array holding one object, and that object is the complete reply the command
    // would give alone, with its own STATUS and id.
    EXPECT_EQ(reply.rfind("{\"summary\":[{\"STATUS\":[{", 0), 0u) << reply;
    EXPECT_NE(reply.find(",\"id\":1}],\"pools\":[{\"STATUS\":[{"), std::string::npos) << reply;
    // Read from the left: the last record and its POOLS section close, the inner id follows, then
    // the pools object and its array close, and the outer id ends the reply.
    const std::string tail = "}],\"id\":1}],\"id\":1}";
    EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail) << reply;
    for (const char* part : {"summary", "pools"}) {
        json_t* arr = json_object_get(root, part);
        // json_array_size of a null pointer is 0, so a part that is absent fails here, before its
        // element is read.
        ASSERT_EQ(json_array_size(arr), 1u) << part;
        json_t* obj = json_array_get(arr, 0);
        EXPECT_EQ(json_integer_value(json_object_get(obj, "id")), 1);
        EXPECT_TRUE(json_object_get(obj, "STATUS"));
    }
    EXPECT_TRUE(json_object_get(json_array_get(json_object_get(root, "pools"), 0), "POOLS"));
    json_decref(root);
}

TEST_F(ApiTest, EveryJsonReplyParses) {
    // Includes the commands that append nothing, joined and alone, and every name twice.
    for (const ApiCommand* c = cmds; c->name; ++c) {
        // Three requests per command: alone, between two others, and joined with itself. The
        // middle form shows whether the separators before and after a part are right even when
        // that part adds little or nothing.
        for (const std::string& req :
             {std::string(R"({"command":")") + c->name + "\"}",
              std::string(R"({"command":"version+)") + c->name + "+lcd\"}",
              std::string(R"({"command":")") + c->name + "+" + c->name + "\"}"}) {
            // No fatal assertion is needed: json_is_object is false for null and json_decref
            // ignores it, so one bad reply does not hide the results of the remaining commands.
            json_t* root = parse(ask(req));
            EXPECT_TRUE(json_is_object(root)) << req;
            json_decref(root);
        }
    }
    // Edge cases: only a separator, unknown names repeated, and a command name that itself
    // contains a quote, which would break the JSON if it were echoed without escaping.
    for (const char* req : {R"({"command":"+"})", R"({"command":"version+lcd"})",
                            R"({"command":"summary+bogus+bogus"})", "{\"command\":\"x\\\"y\"}"}) {
        json_t* root = parse(ask(req));
        EXPECT_TRUE(json_is_object(root)) << req;
        json_decref(root);
    }
}

TEST_F(ApiTest, VersionLcdJoinedEndsEachPartWithIdAndBracket) {
    const std::string reply = ask(R"({"command":"version+lcd"})");
    const std::regex shape(
        R"(^\{"version":\[\{"STATUS":\[\{.*\}\],"VERSION":\[\{"Gneiss":"1\.0\.0\.basalt_clean","API":"3\.1","Miner":"1\.2-1\.0\.0","CompileTime":"[^"]+","Type":"Cobalt K7"\}\],"id":1\}\],"lcd":\[\{"STATUS":\[\{.*"Code":7.*\}\],"POOLS":\[\{"LCD":"0","GHS5s":0\.00,"GHSavg":0\.00,"fan":"0","temp":"0","pool":"stratum\+tcp://pool\.example:3333","user":"worker,a=b\|c"\}\],"id":1\}\],"id":1\}$)");
    // regex_match demands that the pattern cover the reply from first to last character, so
    // nothing may follow the outer closing brace. Only the compile time and the status contents
    // are left open.
    EXPECT_TRUE(std::regex_match(reply, shape)) << reply;
}

TEST_F(ApiTest, StatsAndEstatsRecords) {
    const std::string plain = ask("stats");
    const auto records = plain_records(plain);
    // Status, then the version record, then the record of the miner.
    ASSERT_EQ(records.size(), 3u) << plain;
    EXPECT_EQ(plain_names(records[1]),
              (std::vector<std::string>{"Gneiss", "Miner", "CompileTime", "Type"}));
    // The last record has no section word and so begins with a comma; substr(1) removes it,
    // because plain_names would otherwise return an empty first name.
    ASSERT_EQ(records[2][0], ',');
    const auto names = plain_names(records[2].substr(1));
    const std::vector<std::string> head = {
        "STATS",       "ID",          "Elapsed",     "GHS 5s",          "GHS av",
        "GHS theory",  "RT HASHRATE", "AV HASHRATE", "THEORY HASHRATE", "Mode",
        "miner_count", "frequency",   "fan_num"};
    // Must hold before the next line, which forms begin() + head.size() and would run past the end
    // of a shorter list.
    ASSERT_GE(names.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + head.size()), head);
    EXPECT_NE(plain.find(",STATS=0,ID=fpga0,"), std::string::npos);
    EXPECT_NE(plain.find(",Mode=2,miner_count=2,"), std::string::npos);
    // Per-chain groups are complete for every chain before the next starts.
    const std::string order[] = {"temp1=",          "temp2_1=",        "temp2=",
                                 "temp2_2=",        "temp_in_pcb_1=",  "temp_in_pcb_2=",
                                 "temp_out_pcb_1=", "temp_in_chip_1=", "temp_out_chip_2=",
                                 "chain_acn1=",     "chain_acn2=",     "chain_acs1=",
                                 "chain_hw2=",      "chain_rate1=",    "CHAIN AVG HASHRATE2="};
    std::size_t at = 0;
    for (const std::string& f : order) {
        // Searches onward from the previous hit, so each field has to come after the one before
        // it, while fields not listed may lie between. The comma in front keeps a name from
        // matching the tail of a longer one.
        const std::size_t next = plain.find("," + f, at);
        ASSERT_NE(next, std::string::npos) << f << " in " << plain;
        at = next;
    }

    const std::string est = ask("estats");
    const auto erec = plain_records(est);
    // Unlike stats, estats sends no version record, so there is one record fewer.
    ASSERT_EQ(erec.size(), 2u) << est;
    // The first ten names of head, STATS up to and including Mode, are the whole of this record;
    // miner_count and what follows belong to stats only.
    EXPECT_EQ(plain_names(erec[1].substr(1)),
              std::vector<std::string>(head.begin(), head.begin() + 10));

    for (const char* req : {R"({"command":"stats"})", R"({"command":"estats"})"}) {
        json_t* root = parse(ask(req));
        ASSERT_TRUE(root);
        // The JSON array leaves out the status, so it holds one element fewer than the plain reply
        // has records: two for stats, one for estats.
        const size_t want = std::strstr(req, "estats") ? 1 : 2;
        EXPECT_EQ(json_array_size(json_object_get(root, "STATS")), want) << req;
        json_decref(root);
    }
}

// The first character of request decides how the reply is checked: '{' means a JSON reply,
// anything else, including the empty request, a plain one.
struct StatusCase {
    const char* request;
    int code;
    const char* msg;
};

TEST_F(ApiTest, StatusOnlyRepliesAndErrors) {
    // Close neighbours show where the codes part: names are case-sensitive, text that does not
    // parse gives 23, an object without a command gives 24, and a command that is present but a
    // number or empty gives 14 like an unknown name.
    const StatusCase cases[] = {
        {"", 14, "Invalid command"},
        {"bogus", 14, "Invalid command"},
        {"SUMMARY", 14, "Invalid command"},
        {"devs", 10, "No "},
        {"edevs", 10, "No "},
        {"usbstats", 88, "No USB Statistics"},
        {"check", 71, "Missing check cmd"},
        {"quit", 45, "Access denied to 'quit' command"},
        {"lockstats", 45, "Access denied to 'lockstats' command"},
        {"{", 23, "Invalid JSON"},
        {"{\"command\":\"summary\"", 23, "Invalid JSON"},
        {"{\"parameter\":1}", 24, "Missing JSON 'command'"},
        {"{\"command\":5}", 14, "Invalid command"},
        {"{\"command\":\"restart\"}", 45, "Access denied to 'restart' command"},
        {"{\"command\":\"\"}", 14, "Invalid command"},
    };
    for (const StatusCase& c : cases) {
        const std::string reply = ask(c.request);
        if (c.request[0] == '{') {
            json_t* root = parse(reply);
            ASSERT_TRUE(root) << c.request;
            json_t* st = json_array_get(json_object_get(root, "STATUS"), 0);
            EXPECT_EQ(json_integer_value(json_object_get(st, "Code")), c.code) << c.request;
            EXPECT_STREQ(json_string_value(json_object_get(st, "Msg")), c.msg) << c.request;
            // STATUS and id only; an error must not bring an empty data section with it.
            EXPECT_EQ(json_object_size(root), 2u) << reply;
            json_decref(root);
        } else {
            const auto records = plain_records(reply);
            ASSERT_EQ(records.size(), 1u) << c.request << ": " << reply;
            // The text runs on to ",Description=", so the message has to match to its end. This is
            // what pins the trailing blank in "No ".
            EXPECT_NE(
                reply.find(",Code=" + std::to_string(c.code) + ",Msg=" + c.msg + ",Description="),
                std::string::npos)
                << c.request << ": " << reply;
        }
    }
    // A severity letter follows the code table.
    EXPECT_EQ(ask("bogus").rfind("STATUS=E,", 0), 0u);
    EXPECT_EQ(ask("usbstats").rfind("STATUS=I,", 0), 0u);
}

TEST_F(ApiTest, CommandsThatAppendNothing) {
    // Nothing in plain text; in JSON only the status section, which clients read.
    const struct {
        const char* command;
        int code;
        const char* msg;
    } cases[] = {
        {"print", 11, "Summary"}, {"notify", 60, "Notify"}, {"devdetails", 69, "Device Details"}};
    for (const auto& c : cases) {
        // Empty means no status record either; over a socket the client gets just the closing NUL,
        // as the socket test for notify shows.
        EXPECT_EQ(ask(c.command), "") << c.command;
        const std::string reply = ask(std::string(R"({"command":")") + c.command + "\"}");
        json_t* root = parse(reply);
        ASSERT_TRUE(root);
        EXPECT_EQ(json_names_in_order(reply, root), (std::vector<std::string>{"STATUS", "id"}));
        json_t* st = json_array_get(json_object_get(root, "STATUS"), 0);
        EXPECT_STREQ(json_string_value(json_object_get(st, "STATUS")), "S") << c.command;
        EXPECT_EQ(json_integer_value(json_object_get(st, "Code")), c.code) << c.command;
        EXPECT_STREQ(json_string_value(json_object_get(st, "Msg")), c.msg) << c.command;
        json_decref(root);
    }
}

// Client libraries read a STATUS section from every JSON reply, and from every part of a
// joined one.
TEST_F(ApiTest, EveryCommandsJsonReplyCarriesAStatusSection) {
    // A fatal assertion in a lambda returns from the lambda only. The loop below therefore still
    // releases the root and goes on with the next command.
    const auto check_status = [](json_t* obj, const ApiCommand* c, const std::string& req) {
        json_t* st = json_array_get(json_object_get(obj, "STATUS"), 0);
        ASSERT_TRUE(json_is_object(st)) << req;
        for (const char* field : {"STATUS", "When", "Code", "Msg", "Description"})
            EXPECT_TRUE(json_object_get(st, field)) << req << ": " << field;
        // ask() answers as group 'R', so each privileged command must end in the access error,
        // both alone and as a part of a joined request.
        if (c->privileged) {
            EXPECT_EQ(json_integer_value(json_object_get(st, "Code")), 45) << req;
        }
    };
    for (const ApiCommand* c = cmds; c->name; ++c) {
        const std::string alone = std::string(R"({"command":")") + c->name + "\"}";
        json_t* root = parse(ask(alone));
        ASSERT_TRUE(root) << alone;
        check_status(root, c, alone);
        json_decref(root);
        // When the command is version itself, this names it twice; it is answered once and still
        // found under its name.
        const std::string joined = std::string(R"({"command":"version+)") + c->name + "\"}";
        root = parse(ask(joined));
        ASSERT_TRUE(root) << joined;
        // Each part is stored under the name of its command, refused ones too, so the lookup by
        // c->name works for the whole table.
        check_status(json_array_get(json_object_get(root, c->name), 0), c, joined);
        json_decref(root);
    }
}

TEST_F(ApiTest, JoinedRequests) {
    // Named twice: answered once.
    std::string r = ask("summary+summary");
    // The three records are CMD=summary, the status and the summary; a second answer would make it
    // six.
    EXPECT_EQ(plain_records(r).size(), 3u) << r;
    EXPECT_EQ(r.rfind("CMD=summary|STATUS=S,", 0), 0u) << r;
    // An unknown name is answered each time.
    r = ask("summary+bogus+bogus");
    EXPECT_NE(r.find("CMD=bogus|STATUS=E,"), std::string::npos);
    // The second search starts one character past the first hit, so it succeeds only if the part
    // occurs twice.
    EXPECT_NE(r.find("CMD=bogus|", r.find("CMD=bogus|") + 1), std::string::npos) << r;
    // The split at '|' comes first: the parameter is dropped and both parts answered.
    r = ask("summary+stats|x");
    EXPECT_NE(r.find("CMD=summary|"), std::string::npos);
    EXPECT_NE(r.find("CMD=stats|STATUS=S,"), std::string::npos) << r;
    // Privileged and non-joinable commands are refused in a joined request.
    r = ask("version+quit+check+print");
    EXPECT_NE(r.find("CMD=quit|STATUS=E,When="), std::string::npos);
    EXPECT_NE(r.find("Msg=Access denied to 'quit' command"), std::string::npos);
    EXPECT_NE(r.find("Msg=Access denied to 'check' command"), std::string::npos);
    EXPECT_NE(r.find("Msg=Access denied to 'print' command"), std::string::npos) << r;
    // Empty names are skipped.
    EXPECT_EQ(ask("++"), "");
    // With no part left, the closing id is all that remains, which still makes a valid object.
    EXPECT_EQ(ask(R"({"command":"++"})"), "{\"id\":1}");
}

TEST_F(ApiTest, JsonParameterOfEveryType) {
    // A string is looked up as a command name. A number counts as a parameter too, but names no
    // command, so the answer is Exists=N. Booleans, null, arrays and objects count as no
    // parameter, which gives status 71 in place of 72.
    const struct {
        const char* param;
        const char* exists;  // nullptr: no parameter, status 71
    } cases[] = {
        {R"("pools")", "Y"}, {R"("quit")", "Y"}, {"5", "N"},
        {"1.5", "N"},        {"true", nullptr},  {"false", nullptr},
        {"null", nullptr},   {"[1,2]", nullptr}, {"{\"a\":1}", nullptr},
    };
    for (const auto& c : cases) {
        // The parameter is pasted in as raw JSON, so the string cases in the table carry their own
        // quotes.
        const std::string req = std::string(R"({"command":"check","parameter":)") + c.param + "}";
        const std::string reply = ask(req);
        json_t* root = parse(reply);
        ASSERT_TRUE(root) << req;
        json_t* st = json_array_get(json_object_get(root, "STATUS"), 0);
        if (!c.exists) {
            EXPECT_EQ(json_integer_value(json_object_get(st, "Code")), 71) << req;
        } else {
            EXPECT_EQ(json_integer_value(json_object_get(st, "Code")), 72) << req;
            json_t* chk = json_array_get(json_object_get(root, "CHECK"), 0);
            EXPECT_STREQ(json_string_value(json_object_get(chk, "Exists")), c.exists) << req;
        }
        json_decref(root);
    }
}

TEST_F(ApiTest, CheckReportsExistenceAndReadOnlyAccess) {
    EXPECT_NE(ask("check|pools").find("|CHECK,Exists=Y,Access=Y|"), std::string::npos);
    // Exists and Access are independent: quit is in the table but closed to the group that asks.
    // Asking about it is allowed and runs nothing.
    EXPECT_NE(ask("check|quit").find("|CHECK,Exists=Y,Access=N|"), std::string::npos);
    EXPECT_NE(ask("check|nosuch").find("|CHECK,Exists=N,Access=N|"), std::string::npos);
    // An empty parameter after the bar counts as a missing one.
    EXPECT_NE(ask("check|").find("Code=71"), std::string::npos);
}

TEST_F(ApiTest, FixedSections) {
    // The pool count of 1 comes from the fixture. The expected text stops at "ScanTime=" and
    // resumes after it in the next check, so the value of that field is left open.
    EXPECT_NE(ask("config").find("|CONFIG,ASC Count=0,PGA Count=0,Pool Count=1,Strategy=Failover,"
                                 "Log Interval=5,Device Code=,OS=Linux,Failover-Only=false,"
                                 "ScanTime="),
              std::string::npos);
    EXPECT_NE(ask("config").find(",Queue=1,Expiry=120,Hotplug=None|"), std::string::npos);
    // The difficulty here is 2 to the power 64, one more than a uint64_t can hold; a double
    // represents it exactly, so all its digits print without rounding.
    EXPECT_NE(ask("coin").find("|COIN,Hash Method=sha256,Current Block Time=0.000000,"
                               "Current Block Hash=,LP=false,"
                               "Network Difficulty=18446744073709551616.00000000|"),
              std::string::npos);
    EXPECT_NE(ask("pgacount").find("Code=59,Msg=PGA count,"), std::string::npos);
    EXPECT_NE(ask("pgacount").find("|PGAS,Count=0|"), std::string::npos);
    EXPECT_NE(ask("asccount").find("|ASCS,Count=0|"), std::string::npos);
    const std::string t = ask("timeout");
    EXPECT_NE(t.find("|SUMMARY,timeout0=0,timeout1=0,"), std::string::npos) << t;
    EXPECT_NE(t.find(",timeout9=0|"), std::string::npos);
    const std::string n = ask("noncenum");
    // The match ends at "chain" and the next one starts at '=', so the chain number between them
    // is not fixed by the test.
    EXPECT_NE(n.find("|NONCENUM,current_pool=0,chain"), std::string::npos) << n;
    EXPECT_NE(n.find("=device 1 wc 0 nc 0 detail:"), std::string::npos) << n;
    const std::string l = ask("lcd");
    EXPECT_NE(l.find("|,LCD=0,GHS5s=0.00,GHSavg=0.00,fan=0,temp=0,"
                     "pool=stratum+tcp://pool.example:3333,user=worker,a=b|c|"),
              std::string::npos)
        << l;
}

TEST_F(ApiTest, RejectListsReasonsThenTheirNumber) {
    // The history is global and reading it does not clear it, as the second request below shows.
    // The exact total needs a history that starts empty, so this test has to run before the next
    // one, which adds more reasons.
    reject_reason_history_update("Low difficulty share");
    reject_reason_history_update("Low difficulty share");
    reject_reason_history_update("Stale, \"job\"");
    const std::string plain = ask("reject");
    EXPECT_NE(plain.find("Low difficulty share=2"), std::string::npos) << plain;
    // Counts distinct reasons, not rejects: three updates with two different texts give 2.
    EXPECT_NE(plain.find(",total_reason=2|"), std::string::npos) << plain;
    json_t* root = parse(ask(R"({"command":"reject"})"));
    ASSERT_TRUE(root);
    json_t* rec = json_array_get(json_object_get(root, "SUMMARY"), 0);
    // The JSON member keeps the comma and the quotes of the reason; jansson undoes the escaping,
    // so the lookup uses the original text.
    EXPECT_EQ(json_integer_value(json_object_get(rec, "Stale, \"job\"")), 1);
    json_decref(root);
}

// A pool's reject reason names a field of the plain reply: the characters that end or split
// a field there (and control characters) must not forge fields or records.
TEST_F(ApiTest, RejectReasonsCannotForgePlainFields) {
    // Each of the characters '|', '=' and ',' turns into one underscore, so this becomes
    // bad_STATUS_S_Code_1.
    reject_reason_history_update("bad|STATUS=S,Code=1");
    // Backslash, '=', ',', newline, carriage return and DEL become one underscore each and are not
    // merged: x_y_1__z__ has two before and two after the z.
    reject_reason_history_update("x\\y=1,\nz\r\x7f");
    const std::string plain = ask("reject");
    const auto records = plain_records(plain);
    // Still a status and one summary record; a bar that got through would have produced a third.
    ASSERT_EQ(records.size(), 2u) << plain;
    const auto names = plain_names(records[1].substr(std::string("SUMMARY,").size()));
    EXPECT_NE(std::find(names.begin(), names.end(), "bad_STATUS_S_Code_1"), names.end()) << plain;
    EXPECT_NE(std::find(names.begin(), names.end(), "x_y_1__z__"), names.end()) << plain;
    EXPECT_EQ(plain.find('\n'), std::string::npos);
    EXPECT_EQ(names.back(), "total_reason");
    // The JSON reply keeps the reasons as they are, escaped.
    json_t* root = parse(ask(R"({"command":"reject"})"));
    ASSERT_TRUE(root);
    json_t* rec = json_array_get(json_object_get(root, "SUMMARY"), 0);
    EXPECT_EQ(json_integer_value(json_object_get(rec, "bad|STATUS=S,Code=1")), 1);
    EXPECT_EQ(json_integer_value(json_object_get(rec, "x\\y=1,\nz\r\x7f")), 1);
    json_decref(root);
}

// Most sources sit where a wrong type would show: 200 is negative as a signed byte, 4000000000 as
// a signed int, and -9000000000 does not fit 32 bits. The fields are printed in the order in which
// they are added.
TEST(ApiValues, KindsFormatAsSpecified) {
    const uint8_t u8 = 200;
    const int16_t i16 = -5;
    const uint16_t u16 = 65535;
    const int i = -7;
    const unsigned u = 4000000000u;
    const uint32_t hex = 0xbeef;
    const uint64_t u64 = 18446744073709551615ull;
    const int64_t i64 = -9000000000ll;
    const double d = 1.5;
    const bool b = true;
    const struct timeval tv = {12, 34};
    const time_t t = 1700000000;
    const float f = 71.256f;
    const double pct = 0.125;
    ApiData root;
    // The only value added through api_add_escape. In plain form its ',', '=', '|' and backslash
    // get a backslash while the quote stays bare; the comma in "str" below stays as it is, so
    // values that may contain separators need this call.
    api_add_escape(&root, "esc", "a,b=c|d\\e\"f", false);
    api_add_string(&root, "str", "x,y", false);
    api_add_const(&root, "const", "k", false);
    api_add_uint8(&root, "u8", &u8, false);
    api_add_int16(&root, "i16", &i16, false);
    api_add_uint16(&root, "u16", &u16, false);
    api_add_int(&root, "int", &i, false);
    api_add_uint(&root, "uint", &u, false);
    api_add_uint32(&root, "u32", &u, false);
    api_add_hex32(&root, "hex", &hex, false);
    api_add_uint64(&root, "u64", &u64, false);
    api_add_int64(&root, "i64", &i64, false);
    api_add_double(&root, "dbl", &d, false);
    // Printed as a whole number: 1.5 comes out as 2.
    api_add_elapsed(&root, "ela", &d, false);
    api_add_bool(&root, "bool", &b, false);
    // The microseconds are padded to six digits, so 12 s and 34 us print as 12.000034, not 12.34.
    api_add_timeval(&root, "tv", &tv, false);
    api_add_time(&root, "time", &t, false);
    api_add_mhs(&root, "mhs", &d, false);
    api_add_mhtotal(&root, "mht", &d, false);
    api_add_temp(&root, "temp", &f, false);
    api_add_utility(&root, "util", &d, false);
    api_add_freq(&root, "freq", &d, false);
    api_add_volts(&root, "volts", &f, false);
    api_add_hs(&root, "hs", &d, false);
    api_add_diff(&root, "diff", &d, false);
    // The source is a fraction, and the output is multiplied by 100: 0.125 prints as 12.5000.
    api_add_percent(&root, "pct", &pct, false);
    api_add_avg(&root, "avg", &f, false);
    // A null source prints as (null), and in JSON as a quoted string, so the reply stays valid.
    api_add_int(&root, "none", nullptr, false);
    // A kind that the formatter does not know prints as Unknown, quoted in JSON, and the field
    // keeps its place.
    api_add_data_full(&root, "bad", 99, &i, false);

    IoData plain;
    // The third argument selects JSON. The last one asks for a comma before the first field, as
    // needed when a section word precedes it; with false, as in the copy test further down, the
    // text starts with the name.
    print_data(&plain, &root, false, true);
    EXPECT_EQ(std::string(plain.text()),
              ",esc=a\\,b\\=c\\|d\\\\e\"f,str=x,y,const=k,u8=200,i16=-5,u16=65535,int=-7,"
              "uint=4000000000,u32=4000000000,hex=0x0000beef,u64=18446744073709551615,"
              "i64=-9000000000,dbl=1.500000,ela=2,bool=true,tv=12.000034,time=1700000000,"
              "mhs=1.50,mht=1.5000,temp=71.26,util=1.50,freq=1.50,volts=71.256,"
              "hs=1.500000000000000,diff=1.50000000,pct=12.5000,avg=71.256,none=(null),"
              "bad=Unknown|");
    IoData json;
    print_data(&json, &root, true, false);
    // Numbers and booleans are bare in JSON, while hex values, null sources and unknown kinds are
    // quoted. Only the quote and the backslash of "esc" are escaped here.
    EXPECT_EQ(std::string(json.text()),
              "{\"esc\":\"a,b=c|d\\\\e\\\"f\",\"str\":\"x,y\",\"const\":\"k\",\"u8\":200,"
              "\"i16\":-5,\"u16\":65535,\"int\":-7,\"uint\":4000000000,\"u32\":4000000000,"
              "\"hex\":\"0x0000beef\",\"u64\":18446744073709551615,\"i64\":-9000000000,"
              "\"dbl\":1.500000,\"ela\":2,\"bool\":true,\"tv\":12.000034,\"time\":1700000000,"
              "\"mhs\":1.50,\"mht\":1.5000,\"temp\":71.26,\"util\":1.50,\"freq\":1.50,"
              "\"volts\":71.256,\"hs\":1.500000000000000,\"diff\":1.50000000,\"pct\":12.5000,"
              "\"avg\":71.256,\"none\":\"(null)\",\"bad\":\"Unknown\"}");
}

// The board's `long` is 32 bits: times past January 2038 must not wrap on their way out.
TEST(ApiValues, TimesPast2038KeepEveryDigit) {
    // As a signed 32-bit value 4102444800 would wrap to -192522496. The braces also require a
    // time_t wide enough for the constant, since a narrowing one would not compile.
    const struct timeval tv = {4102444800, 7};  // 2100-01-01
    const time_t t = 4102444800;
    ApiData root;
    api_add_timeval(&root, "tv", &tv, false);
    api_add_time(&root, "time", &t, false);
    IoData plain;
    print_data(&plain, &root, false, true);
    EXPECT_EQ(std::string(plain.text()), ",tv=4102444800.000007,time=4102444800|");
}

TEST(ApiValues, CopiedValuesOutliveTheirSource) {
    ApiData root;
    {
        std::string text = "temporary";
        int n = 42;
        // The flag true makes the field keep its own copy; both sources are overwritten below and
        // go out of scope before printing.
        api_add_string(&root, "s", text.c_str(), true);
        api_add_int(&root, "n", &n, true);
        text.assign("overwritten");
        n = 0;
        // All these fields are given the address of the same k, yet pad=0 and pad=1 are expected:
        // the value has to be taken at the time of the call. Repeated names are kept as separate
        // fields.
        for (int k = 0; k < 100; ++k) api_add_int(&root, "pad", &k, true);  // moves the fields
    }
    IoData io;
    print_data(&io, &root, false, false);
    EXPECT_EQ(std::string(io.text()).rfind("s=temporary,n=42,pad=0,pad=1,", 0), 0u);
}

TEST(ApiIoData, GrowsByTheRule) {
    IoData io;
    EXPECT_EQ(io.size, 65536);
    api_io_add(&io, std::string(65536 - 12, 'a'));  // exactly 12 spare bytes: no growth
    EXPECT_EQ(io.size, 65536);
    // The text is now 65525 bytes and with 12 spare needs 65537, one more than the buffer has. By
    // the rule, 65537 / 65536 + 2 = 3 blocks, which is 196608.
    api_io_add(&io, "b");
    EXPECT_EQ(io.size, 65536 + 131072);
    const std::string big(1000000, 'c');
    api_io_add(&io, big);
    // 65524 + 1 + 1000000 + 12 = 1065537. The integer division gives 16, plus 2 makes 18 blocks,
    // so the size becomes 1179648.
    const int need = 65536 - 12 + 1 + 1000000 + 12;
    EXPECT_EQ(io.size, (need / 65536 + 2) * 65536);
    EXPECT_EQ(io.length(), 65536u - 12 + 1 + 1000000);
    // The buffer stays NUL-terminated after growing, and length() does not count that byte.
    EXPECT_EQ(io.buffer[io.length()], '\0');
}

// ---- access ---------------------------------------------------------------------------

sockaddr_storage addr_of(const char* text) {
    // Zeroed first, so the port and the IPv6 scope are 0. A colon in the text selects IPv6; the
    // text must be a valid literal address, because the result of inet_pton is not looked at.
    sockaddr_storage ss = {};
    if (std::strchr(text, ':')) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a6->sin6_addr);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &a4->sin_addr);
    }
    return ss;
}

// A null list stands for the default rule, which is not the same as an empty list. The result is
// the group letter, or 0 for a peer that is refused.
char group_of(const std::vector<IpAccess>* list, bool remote, const char* peer) {
    const sockaddr_storage ss = addr_of(peer);
    return api_check_access(list, remote, reinterpret_cast<const sockaddr*>(&ss));
}

TEST(ApiAccess, DefaultAdmitsOnlyLoopbackUnlessRemote) {
    EXPECT_EQ(group_of(nullptr, false, "127.0.0.1"), 'R');
    EXPECT_EQ(group_of(nullptr, false, "::1"), 'R');
    // The IPv4-mapped form is how an IPv6 socket that also takes IPv4 reports such a peer, so it
    // has to count as 127.0.0.1.
    EXPECT_EQ(group_of(nullptr, false, "::ffff:127.0.0.1"), 'R');
    // The default admits the one address, not the whole 127/8 network; socket tests that connect
    // from other loopback addresses must therefore set remote.
    EXPECT_EQ(group_of(nullptr, false, "127.0.0.2"), 0);
    EXPECT_EQ(group_of(nullptr, false, "10.1.2.3"), 0);
    EXPECT_EQ(group_of(nullptr, false, "fe80::1"), 0);
    EXPECT_EQ(group_of(nullptr, true, "10.1.2.3"), 'R');
    EXPECT_EQ(group_of(nullptr, true, "2001:db8::1"), 'R');
}

TEST(ApiAccess, ListEntriesWithMasksAndGroups) {
    // Three entries survive: the /8, the /32 and the single address. Empty items, a bad octet, a
    // missing bracket, masks that are zero, too long, not numeric or empty are dropped one by one
    // without spoiling the rest.
    const auto list = api_parse_access(
        " \t10.0.0.0/8,,[2001:db8::]/32, W:192.168.1.7,300.1.1.1,[::1,"
        "1.2.3.4/0,1.2.3.4/33,1.2.3.4/x,[fe80::1]/129,192.168.1.7/");
    ASSERT_EQ(list.size(), 3u);
    // The "W:" prefix is accepted, but the entry still gets the read-only group.
    for (const IpAccess& e : list) EXPECT_EQ(e.group, 'R');
    EXPECT_EQ(group_of(&list, false, "10.200.3.4"), 'R');
    EXPECT_EQ(group_of(&list, false, "11.0.0.1"), 0);
    // Only the first 32 bits are compared, so 2001:db8:ffff::5 falls within the entry, while
    // 2001:db9::5 differs in the second group.
    EXPECT_EQ(group_of(&list, false, "2001:db8:ffff::5"), 'R');
    EXPECT_EQ(group_of(&list, false, "2001:db9::5"), 0);
    EXPECT_EQ(group_of(&list, false, "192.168.1.7"), 'R');
    EXPECT_EQ(group_of(&list, false, "192.168.1.8"), 0);
    // A list replaces the default: loopback is not admitted unless listed.
    EXPECT_EQ(group_of(&list, false, "127.0.0.1"), 0);
    // Once a list is given, remote no longer opens anything.
    EXPECT_EQ(group_of(&list, true, "127.0.0.1"), 0);

    const auto all = api_parse_access("0/0");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(group_of(&all, false, "8.8.8.8"), 'R');
    EXPECT_EQ(group_of(&all, false, "2001:db8::1"), 'R');
    EXPECT_TRUE(api_parse_access(",, ,").empty());
    // Host names are not resolved; only literal addresses make an entry.
    EXPECT_TRUE(api_parse_access("localhost").empty());
}

TEST(ApiAccess, ReadOnlyGroupAllowsExactlyTheUnprivilegedCommands) {
    const std::set<std::string> unprivileged = {
        "version", "config",  "devs",     "edevs",    "pools",    "summary",    "print",
        "reject",  "timeout", "noncenum", "pgacount", "notify",   "devdetails", "stats",
        "estats",  "check",   "coin",     "usbstats", "asccount", "lcd"};
    const std::set<std::string> privileged = {
        "switchpool", "addpool",   "poolpriority", "poolquota",  "enablepool", "disablepool",
        "removepool", "save",      "quit",         "privileged", "restart",    "failover-only",
        "debug",      "setconfig", "zero",         "hotplug",    "lockstats"};
    for (const std::string& name : unprivileged)
        EXPECT_TRUE(api_group_allows('R', name.c_str())) << name;
    for (const std::string& name : privileged)
        EXPECT_FALSE(api_group_allows('R', name.c_str())) << name;
    // The table holds these commands and no other.
    std::set<std::string> table;
    // The two sets together must equal the table, so a new command fails this test until someone
    // places it in one of them and thereby decides who may use it.
    for (const ApiCommand* c = cmds; c->name; ++c) table.insert(c->name);
    std::set<std::string> all = unprivileged;
    all.insert(privileged.begin(), privileged.end());
    EXPECT_EQ(table, all);
    EXPECT_FALSE(api_group_allows('R', "summ"));
    // Nothing is granted to 'W', not even a read-only command, and a prefix such as "summ" does
    // not match.
    EXPECT_FALSE(api_group_allows('W', "summary"));
}

// ---- over sockets ---------------------------------------------------------------------

class ApiSocketTest : public ApiTest {
protected:
    void start(ApiSettings settings) {
        // The host and port given by the caller are overridden: port 0 lets the kernel pick a free
        // one, which connect_client then asks for through port().
        settings.host = "127.0.0.1";
        settings.port = 0;
        live_ = std::make_unique<ApiServer>(settings);
        // Opening happens on the test's thread, so the port is known before any client connects.
        // On failure the assertion leaves start() only, and no thread is started.
        ASSERT_TRUE(live_->open());
        thread_ = std::thread([this] { live_->serve(); });
    }
    // Stop comes before join, since the thread stays in serve() until told to end. The checks
    // cover tests that never started a server or whose open failed. Without the join, destroying a
    // running std::thread would terminate the process.
    void TearDown() override {
        if (live_) live_->stop();
        if (thread_.joinable()) thread_.join();
    }

    int connect_client(const char* from = nullptr) {
        const int fd = loopback::connect_from(from, live_->port());
        EXPECT_GE(fd, 0) << (from ? from : "any");
        return fd;
    }

    // Sends the request and reads until the server closes.
    std::string request(const std::string& text, const char* from = nullptr) {
        return loopback::exchange_on(connect_client(from), text);
    }

    std::unique_ptr<ApiServer> live_;
    std::thread thread_;
};

TEST_F(ApiSocketTest, RepliesEndWithOneNulAndToleratesLineEnds) {
    start({});
    for (const std::string& req :
         {std::string("summary"), std::string("summary\n"), std::string("summary\r\n"),
          std::string(R"({"command":"summary"})"),
          std::string("{\"command\":\"summary+pools\"}\n")}) {
        const std::string reply = request(req);
        ASSERT_FALSE(reply.empty()) << req;
        EXPECT_EQ(reply.back(), '\0') << req;
        // The first NUL found must be the last byte, so there is exactly one and it marks the end
        // of the reply.
        EXPECT_EQ(reply.find('\0'), reply.size() - 1) << req;
        const std::string text = reply.substr(0, reply.size() - 1);
        if (req[0] == '{') {
            json_t* root = parse(text);
            EXPECT_TRUE(root) << req;
            json_decref(root);
        } else {
            EXPECT_NE(text.find("Code=11,Msg=Summary"), std::string::npos) << req;
        }
    }
    // A command that appends nothing still sends the terminator, so a client can tell an empty
    // reply from a connection that was closed without one.
    EXPECT_EQ(request("notify"), std::string(1, '\0'));
}

TEST_F(ApiSocketTest, LongRequestIsCutTo8191Bytes) {
    start({});
    // "summary" and then '+' up to 9000 bytes: cut, it is still the joined summary.
    std::string req = "summary" + std::string(9000, '+');
    std::string reply = request(req);
    EXPECT_EQ(reply.rfind("CMD=summary|STATUS=S,", 0), 0u) << reply.substr(0, 80);
    // Exactly 8191 bytes of a parameter: the check sees a name of 8185 characters.
    req = "check|" + std::string(8185, 'a');
    ASSERT_EQ(req.size(), 8191u);
    reply = request(req);
    EXPECT_NE(reply.find("Exists=N,Access=N"), std::string::npos);
    // Garbage of every byte value.
    std::string garbage;
    // 131 is odd, so 256 consecutive values of i hit each byte value once. The first byte is 7,
    // not '{', so the request is taken as plain text.
    for (int i = 0; i < 9000; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xff);
    reply = request(garbage);
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\0');
    // Deep nesting is not a valid request.
    reply = request("{\"command\":" + std::string(8000, '['));
    EXPECT_NE(reply.find("\"Code\":23"), std::string::npos) << reply.substr(0, 200);
}

TEST_F(ApiSocketTest, PeerOutsideTheListGetsNoReplyAtAll) {
    ApiSettings s;
    // The test connects over loopback, which a list replaces as the default, so both requests
    // below come from a refused peer. It gets no error text either.
    s.allow = "10.0.0.0/8";
    start(s);
    EXPECT_TRUE(loopback::no_reply(request("summary")));
    EXPECT_TRUE(loopback::no_reply(request("{\"command\":\"version\"}")));
}

TEST_F(ApiSocketTest, InvalidListMeansNoServer) {
    ApiSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    // Both entries are dropped, which leaves an empty list. The server then refuses to open rather
    // than fall back to the default rule.
    s.allow = "nonsense,also/bad";
    ApiServer server(s);
    EXPECT_FALSE(server.open());
}

TEST_F(ApiSocketTest, SilentClientsAndNonReadersDoNotStopTheServer) {
    start({});
    // One client sends nothing, another never reads its (large) reply.
    const int silent = connect_client();
    const int lazy = connect_client();
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it, SIGPIPE would
    // end the whole test process.
    send(lazy, "stats", 5, MSG_NOSIGNAL);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply = request("version");
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(reply.find("Code=22"), std::string::npos);
    // Held up by neither of them.
    EXPECT_LT(waited, std::chrono::milliseconds(kApiRecvTimeoutMs * 3));
    close(silent);
    close(lazy);
}

TEST_F(ApiSocketTest, FloodOfConnectionsIsServedAndTheServerGoesOn) {
    ApiSettings s;
    s.remote = true;
    start(s);
    std::vector<int> fds;
    for (int i = 0; i < 150; ++i) {
        const int fd = connect_client(loopback::spread_address(i, 10).c_str());
        send(fd, "summary", 7, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Half of them go away without reading.
    for (std::size_t i = 0; i < fds.size(); i += 2) close(fds[i]);
    int answered = 0;
    for (std::size_t i = 1; i < fds.size(); i += 2) {
        std::string reply;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fds[i], buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        // Only a reply that ends in NUL is complete; one cut short by a reset is not counted.
        if (!reply.empty() && reply.back() == '\0') ++answered;
        close(fds[i]);
    }
    EXPECT_EQ(answered, 75);
    EXPECT_NE(request("summary").find("Code=11"), std::string::npos);
}

// Clients that connect and send nothing hold a slot each, not the server: the others are
// answered at once, and the silent ones are closed when their request time runs out.
TEST_F(ApiSocketTest, IdleClientsDoNotDelayOthers) {
    ApiSettings s;
    s.remote = true;
    start(s);
    constexpr int kIdle = 200;
    // These clients stay connected and send nothing for the rest of the test, so their slots are
    // still in use while the summary is timed.
    loopback::IdleClients idle(live_->port(), kIdle, 8);
    ASSERT_EQ(idle.fds().size(), static_cast<std::size_t>(kIdle));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply = request("summary");
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(reply.find("Code=11"), std::string::npos) << reply;
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    std::printf("summary with %d idle clients: %lld ms\n", kIdle,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    // The extra second allows for scheduling. Checking the first and the last client shows that
    // the time limit applies across the whole group.
    EXPECT_TRUE(loopback::closed_by_server(idle.fds().front(), kApiRecvTimeoutMs + 1000));
    EXPECT_TRUE(loopback::closed_by_server(idle.fds().back(), kApiRecvTimeoutMs + 1000));
}

// Every local tool shares one address. Beyond the cap of one address a new connection ends
// that address's oldest waiting one, so the newest request is answered: an idle program
// once silenced every local client. Other addresses' connections are left alone.
TEST_F(ApiSocketTest, ConnectionsPerPeerAreCappedByEndingTheOldest) {
    ApiSettings s;
    s.remote = true;
    s.limits.max_per_peer = 4;
    start(s);
    const int other = connect_client("127.0.0.10");
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect_client("127.0.0.9"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted in this order
    }
    EXPECT_NE(request("version", "127.0.0.9").find("Code=22"), std::string::npos);
    EXPECT_TRUE(loopback::closed_by_server(held[0], 1000));
    for (size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(loopback::closed_by_server(held[i], 0));
    EXPECT_FALSE(loopback::closed_by_server(other, 0));
    // Many more idle ones: the newest request is still answered.
    for (int i = 0; i < 20; ++i) held.push_back(connect_client("127.0.0.9"));
    EXPECT_NE(request("version", "127.0.0.9").find("Code=22"), std::string::npos);
    for (const int fd : held) close(fd);
    close(other);
}

// With every slot taken, a new connection ends the oldest one still waiting for its request.
TEST_F(ApiSocketTest, FullServerMakesRoomForANewClient) {
    ApiSettings s;
    s.remote = true;
    s.limits.max_connections = 8;
    start(s);
    loopback::IdleClients idle(live_->port(), 8, 2);
    ASSERT_EQ(idle.fds().size(), 8u);
    // All eight slots have to be taken before the next request; otherwise it would find a free one
    // and no idle client would be closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of them accepted
    EXPECT_NE(request("version").find("Code=22"), std::string::npos);
    EXPECT_TRUE(loopback::closed_by_server(idle.fds().front(), 1000));
    // Just one slot is needed, so the newest idle client keeps its connection.
    EXPECT_FALSE(loopback::closed_by_server(idle.fds().back(), 0));
}

// A request longer than the server reads still gets its reply: the rest of the request is
// read and dropped, not left to reset the connection under the reply.
TEST_F(ApiSocketTest, LongRequestGetsItsReply) {
    start({});
    // Both sizes are beyond the 8191 bytes that are kept; the second leaves far more to be drained
    // than the first. version takes no notice of its parameter, so the cut does not alter the
    // reply.
    for (const std::size_t size : {20000u, 300000u}) {
        const std::string reply = request("version|" + std::string(size, 'x'));
        EXPECT_NE(reply.find("Code=22"), std::string::npos) << size;
        // back() on an empty string is undefined, so an empty reply is replaced by a character
        // that makes the comparison fail.
        EXPECT_EQ(reply.empty() ? 'x' : reply.back(), '\0') << size;
    }
}

TEST_F(ApiSocketTest, Ipv6LoopbackIsAdmittedByDefault) {
    ApiSettings s;
    s.host = "::1";
    s.port = 0;
    // Does the work of start() by hand, because start() always sets the host to 127.0.0.1.
    live_ = std::make_unique<ApiServer>(s);
    // The skip returns from the test before a thread exists; TearDown still runs and finds nothing
    // to join.
    if (!live_->open()) GTEST_SKIP() << "no IPv6 loopback here";
    thread_ = std::thread([this] { live_->serve(); });
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(live_->port()));
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    send(fd, "version", 7, MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    // Reads until the server closes, as the reply may arrive in several pieces.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    close(fd);
    EXPECT_NE(reply.find("Code=22"), std::string::npos);
}

}  // namespace
