#include "api/status_json.h"

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace {

// JSON numbers cannot be NaN or infinite (a chain's mean before its first sample is 0/0).
json_t* real(double v) { return std::isfinite(v) ? json_real(v) : json_null(); }
json_t* integer(int64_t v) { return json_integer(v); }
json_t* counter(uint64_t v) { return json_integer(static_cast<json_int_t>(v)); }

void set(json_t* obj, const char* key, json_t* value) { json_object_set_new(obj, key, value); }

// A JSON string of any text: jansson takes only well formed UTF-8, and a pool's text or a
// host name may be anything.
json_t* text(std::string_view v) {
    const std::string valid = valid_utf8(v);
    return json_stringn(valid.data(), valid.size());
}

// A chain's rate, or null when it cannot be measured.
json_t* measured(bool unmeasured, double v) { return unmeasured ? json_null() : real(v); }

json_t* chain_json(const ChainSnapshot& c, bool unmeasured) {
    json_t* o = json_object();
    set(o, "chain", integer(chain_number(c)));
    set(o, "chain_id", integer(c.chain_id));
    set(o, "index", integer(c.index));
    set(o, "rate_5s", measured(unmeasured, c.rate_5s));
    set(o, "rate_2m", measured(unmeasured, c.rate_2min));
    set(o, "rate_lifetime", measured(unmeasured, c.rate_lifetime));
    set(o, "rate_theory", real(c.theory_rate));
    set(o, "frequency_mhz", integer(c.frequency_mhz));
    set(o, "hw_errors", counter(c.hw_errors));
    set(o, "works_sent", counter(c.works_sent));
    set(o, "nonces", counter(c.nonces));
    set(o, "chips_good", integer(c.chips_good));
    set(o, "chip_status", text(c.chip_status));
    set(o, "max_chip_temp", integer(c.max_chip_temp));
    set(o, "min_pcb_temp", integer(c.min_pcb_temp));
    // Seconds since the sensors last answered (null before they ever did): the page draws a
    // reading that is not current as stale.
    set(o, "chip_temp_age", c.chip_temp_age >= 0 ? real(c.chip_temp_age) : json_null());
    set(o, "board_temp_age", c.board_temp_age >= 0 ? real(c.board_temp_age) : json_null());
    set(o, "silent", json_boolean(c.silent));
    json_t* sensors = json_array();
    for (const SensorSnapshot& s : c.sensors) {
        json_t* so = json_object();
        set(so, "name", json_string(s.name.c_str()));
        set(so, "board", integer(s.board));
        set(so, "chip", integer(s.chip));
        json_array_append_new(sensors, so);
    }
    set(o, "sensors", sensors);
    json_t* chips = json_array();
    for (const ChipSnapshot& chip : c.chips) {
        json_t* co = json_object();
        const char status[2] = {chip.status, '\0'};
        set(co, "status", json_string(status));
        set(co, "nonces", counter(chip.nonces));
        set(co, "hw_errors", counter(chip.hw_errors));
        json_array_append_new(chips, co);
    }
    set(o, "chips", chips);
    json_t* samples = json_array();
    if (!unmeasured)
        for (const float s : c.rate_samples) json_array_append_new(samples, real(s));
    set(o, "samples", samples);
    set(o, "voltage_mv", integer(c.voltage_mv));
    set(o, "dcdc_on", json_boolean(c.dcdc_on));
    set(o, "accepted", c.accepted >= 0 ? integer(c.accepted) : json_null());
    set(o, "work", measured(unmeasured, c.work));
    json_t* kinds = json_object();
    for (int k = 0; k < kHwErrorKinds; ++k)
        set(kinds, hw_error_kind_name(HwErrorKind(k)), counter(c.hw_by_kind[k]));
    set(o, "hw_errors_by_kind", kinds);
    return o;
}

json_t* pool_json(const PoolSnapshot& p) {
    json_t* o = json_object();
    set(o, "pool", integer(p.number));
    set(o, "url", text(p.url));
    set(o, "user", text(p.user));
    set(o, "alive", json_boolean(p.alive));
    set(o, "current", json_boolean(p.current));
    set(o, "priority", integer(p.priority));
    set(o, "accepted", integer(p.accepted));
    set(o, "rejected", integer(p.rejected));
    set(o, "stale", integer(p.stale));
    set(o, "diff_accepted", real(p.diff_accepted));
    set(o, "diff_rejected", real(p.diff_rejected));
    set(o, "diff_stale", real(p.diff_stale));
    set(o, "difficulty", real(p.difficulty));
    set(o, "last_share", integer(p.last_accepted));
    set(o, "connect_failures", counter(p.connect_failures));
    set(o, "reconnects", counter(p.reconnects));
    set(o, "switches", counter(p.switches));
    set(o, "unanswered", counter(p.unanswered));
    return o;
}

}  // namespace

std::string format_status_json(const BoardSnapshot& b, const BoardState& state) {
    json_t* root = json_object();
    set(root, "time", integer(b.now));
    set(root, "algo", json_string(b.algo.c_str()));
    set(root, "unit", json_string(b.rate_unit.c_str()));
    set(root, "version", text(b.version));
    set(root, "type", text(b.miner_type));
    set(root, "compile_time", text(b.compile_time));
    set(root, "uptime", real(b.uptime_seconds));
    set(root, "test_ticket", integer(b.test_ticket));
    // A simulated board whose chips send known answers only: its rates are null.
    set(root, "rate_not_measured", json_boolean(b.rate_not_measured));
    set(root, "sample_seconds", integer(5));
    json_t* chains = json_array();
    for (const ChainSnapshot& c : b.chains)
        json_array_append_new(chains, chain_json(c, b.rate_not_measured));
    set(root, "chains", chains);
    json_t* fans = json_object();
    set(fans, "duty", integer(b.fan_duty_percent));
    json_t* speeds = json_array();
    for (const FanSnapshot& f : b.fans) {
        json_t* fo = json_object();
        set(fo, "id", integer(f.id));
        set(fo, "rpm", integer(f.rpm));
        json_array_append_new(speeds, fo);
    }
    set(fans, "speeds", speeds);
    set(root, "fans", fans);
    json_t* pools = json_array();
    for (const PoolSnapshot& p : b.pools) json_array_append_new(pools, pool_json(p));
    set(root, "pools", pools);
    set(root, "pools_active", json_boolean(b.pools_active));
    json_t* prot = json_object();
    set(prot, "active", json_boolean(b.protection_active));
    set(prot, "powered_off", json_boolean(b.powered_off));
    set(prot, "low_temp_off", json_boolean(b.low_temp_off));
    set(prot, "pools_lost", json_boolean(b.pools_lost));
    set(prot, "reason", text(b.power_off_reason));
    set(root, "protection", prot);

    set(root, "host", text(b.host));
    set(root, "process_start", integer(b.process_start));
    set(root, "process_uptime", integer(b.process_uptime));
    set(root, "work_unit", json_string(b.work_unit.c_str()));
    set(root, "program_version", text(b.program_version));
    set(root, "build_time", text(b.build_time));
    json_t* st = json_object();
    set(st, "name", json_string(state.name));
    set(st, "stage", json_string(start_stage_name(b.stage)));
    set(st, "since", integer(state.since));
    set(st, "reason", text(state.reason));
    json_t* degraded = json_array();
    for (const std::string& why : state.degraded) json_array_append_new(degraded, text(why));
    set(st, "degraded", degraded);
    set(root, "state", st);
    json_t* limits = json_object();
    set(limits, "chip_temp_power_off", integer(b.limits.chip_power_off));
    set(limits, "chip_temp_warning", integer(b.limits.chip_warning));
    set(limits, "board_temp_power_off", integer(b.limits.board_power_off));
    set(limits, "board_temp_low_power_off", integer(b.limits.board_low_power_off));
    // A fan fault is a speed below the fan's share of the duty, not one fixed speed.
    set(limits, "fan_min_rpm", json_null());
    set(root, "limits", limits);
    double theory = 0;
    for (const ChainSnapshot& c : b.chains) theory += c.theory_rate;
    set(root, "rate_theory", real(theory));
    json_t* rejects = json_array();
    for (const RejectSnapshot& r : b.rejects) {
        json_t* ro = json_object();
        set(ro, "reason", text(r.reason));
        set(ro, "count", integer(r.count));
        json_array_append_new(rejects, ro);
    }
    set(root, "rejects", rejects);

    char* text = json_dumps(root, JSON_COMPACT);
    json_decref(root);
    std::string out = text ? text : "{}";
    std::free(text);
    return out;
}
