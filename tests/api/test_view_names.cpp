// The names dashboards and scripts read: every /metrics family with its type and labels,
// and every /status.json key, compared with the lists checked in beside this file. A
// change to either list is a change to what the board's users rely on: make it on purpose,
// with BASALT_WRITE_GOLDEN=1 to write the new lists, and say so in the commit.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "exposition_check.h"
#include "view_text.h"

namespace {

// A board with something in every field: each family has samples, each array an element.
BoardSnapshot full_board() {
    BoardSnapshot b;
    b.algo = "ckb";
    b.rate_unit = "H";
    b.work_unit = "hashes";
    b.now = 1800000000;
    b.stage = StartStage::mining;
    b.stage_since = 1799990000;
    ChainSnapshot c;
    c.chip_status = "oX";
    c.chips = {{1, 0, 'o'}, {0, 0, 'X'}};
    c.sensors = {{"in0", 50, 70}};
    c.rate_samples = {1e9f};
    c.accepted = 3;
    c.chip_temp_age = c.board_temp_age = 1;
    b.chains.push_back(c);
    b.fans = {{0, 5000}};
    PoolSnapshot p;
    p.alive = p.current = true;
    b.pools.push_back(p);
    b.pools_active = true;
    b.rejects = {{"Duplicate share", 1}};
    b.powered_off = true;
    b.power_off_reason = "power off, high temp 1 low temp 0";
    return b;
}

// "name type label,label" for each family, in the order of the text.
std::string family_list(const std::string& text) {
    std::vector<std::string> order;
    std::map<std::string, std::string> types;
    std::map<std::string, std::set<std::string>> labels;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# TYPE ", 0) == 0) {
            const std::string rest = line.substr(7);
            const std::string name = rest.substr(0, rest.find(' '));
            order.push_back(name);
            types[name] = rest.substr(rest.find(' ') + 1);
        } else if (!line.empty() && line[0] != '#') {
            exposition::Sample s;
            std::string why;
            if (!exposition::parse_sample(line, &s, &why)) continue;
            for (const auto& [label, value] : s.labels) labels[s.name].insert(label);
        }
    }
    std::string out;
    for (const std::string& name : order) {
        out += name + " " + types[name];
        const char* sep = " ";
        for (const std::string& label : labels[name]) out += sep + label, sep = ",";
        out += "\n";
    }
    return out;
}

// Every key path of a JSON value: "chains[].rate_5s", sorted.
void key_paths(const json_t* v, const std::string& at, std::set<std::string>& out) {
    if (json_is_object(v)) {
        const char* key;
        json_t* child;
        json_object_foreach(const_cast<json_t*>(v), key, child) {
            const std::string path = at.empty() ? key : at + "." + key;
            out.insert(path);
            key_paths(child, path, out);
        }
    } else if (json_is_array(v)) {
        size_t i;
        json_t* child;
        json_array_foreach(v, i, child) key_paths(child, at + "[]", out);
    }
}

std::string status_keys(const std::string& text) {
    json_t* root = json_loads(text.c_str(), 0, nullptr);
    std::set<std::string> paths;
    key_paths(root, "", paths);
    json_decref(root);
    std::string out;
    for (const std::string& p : paths) out += p + "\n";
    return out;
}

void compare_with_golden(const std::string& file, const std::string& actual) {
    const std::string path = std::string(BASALT_GOLDEN_DIR) + "/" + file;
    if (std::getenv("BASALT_WRITE_GOLDEN")) std::ofstream(path) << actual;
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(actual, golden.str()) << path;
}

}  // namespace

TEST(ViewNames, MetricsFamiliesAreTheCheckedInList) {
    compare_with_golden("metrics_families.txt", family_list(metrics_of(full_board())));
}

TEST(ViewNames, StatusJsonKeysAreTheCheckedInList) {
    compare_with_golden("status_json_keys.txt", status_keys(status_json_of(full_board())));
}
