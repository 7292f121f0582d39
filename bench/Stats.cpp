/*
 * Turns a text file of benchmark samples into a summary table and a JSON document. ReadSamples
 * groups the values by key, Summarize reduces each group to its order statistics, and Report joins
 * them with the fixed list of figures, which sets the order, labels, baselines and targets of both
 * outputs. The ratio and the verdict are worked out once per figure and handed to both writers, so
 * the table and the JSON agree. Nothing is kept between calls: the list is constant and the
 * samples travel in a SampleSet.
 */
#include "bench/Stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace {

// How a figure is judged against the figure to reach.
enum Goal { kNone, kAtMost, kAtLeast, kRatioAtMost, kRatioAtLeast };

// One row of the report. The key must equal the first word of the sample lines and is also the
// member name in the JSON; a baseline is itself a figure, found by its own key.
struct Figure {
    const char* key;
    const char* label;
    const char* unit;
    const char* baseline;  // key of the baseline figure, "" when there is none
    // Chooses how limit is read: TargetText and TargetMet each switch on it, so a new goal needs a
    // case in both.
    Goal goal;
    double limit;  // compared with the median, or with median / baseline median for the ratios
};

// Every figure the report knows, in table order.
const Figure kFigures[] = {
    {"ready_ms", "ready time (spawn to result 0)", "ms", "ready_baseline_ms", kRatioAtMost, 2},
    {"ready_baseline_ms", "  baseline: C program, one frame", "ms", "", kNone, 0},
    {"ready_static_ms", "ready time, static OpenSSL/Boost/C++ lib", "ms",
     "ready_static_baseline_ms", kRatioAtMost, 2},
    {"ready_static_baseline_ms", "  baseline: C program, one frame", "ms", "", kNone, 0},
    {"token_agent_ms", "token time to -3 at the agent", "ms", "rtt_ms", kAtMost, 0.3},
    {"token_302_ms", "token time to 302 at the client", "ms", "rtt_ms", kNone, 0},
    {"rtt_ms", "  baseline: loopback TCP round trip", "ms", "", kNone, 0},
    {"rps_c1", "/health req/s, 1 connection", "req/s", "nginx_rps_c1", kNone, 0},
    {"nginx_rps_c1", "  peer: nginx, 1 worker", "req/s", "", kNone, 0},
    {"rps_c10", "/health req/s, 10 connections", "req/s", "nginx_rps_c10", kRatioAtLeast, 0.3},
    {"nginx_rps_c10", "  peer: nginx, 1 worker", "req/s", "", kNone, 0},
    {"rps_c100", "/health req/s, 100 connections", "req/s", "nginx_rps_c100", kNone, 0},
    {"nginx_rps_c100", "  peer: nginx, 1 worker", "req/s", "", kNone, 0},
    {"lat_p50_c1_us", "/health latency p50, 1 conn", "us", "nginx_lat_p50_c1_us", kNone, 0},
    {"nginx_lat_p50_c1_us", "  peer: nginx", "us", "", kNone, 0},
    {"lat_p99_c1_us", "/health latency p99, 1 conn", "us", "nginx_lat_p99_c1_us", kNone, 0},
    {"nginx_lat_p99_c1_us", "  peer: nginx", "us", "", kNone, 0},
    {"lat_p50_c10_us", "/health latency p50, 10 conns", "us", "nginx_lat_p50_c10_us", kNone, 0},
    {"nginx_lat_p50_c10_us", "  peer: nginx", "us", "", kNone, 0},
    {"lat_p99_c10_us", "/health latency p99, 10 conns", "us", "nginx_lat_p99_c10_us", kNone, 0},
    {"nginx_lat_p99_c10_us", "  peer: nginx", "us", "", kNone, 0},
    {"lat_p50_c100_us", "/health latency p50, 100 conns", "us", "nginx_lat_p50_c100_us", kNone, 0},
    {"nginx_lat_p50_c100_us", "  peer: nginx", "us", "", kNone, 0},
    {"lat_p99_c100_us", "/health latency p99, 100 conns", "us", "nginx_lat_p99_c100_us", kNone, 0},
    {"nginx_lat_p99_c100_us", "  peer: nginx", "us", "", kNone, 0},
    {"cpu_per_req_us", "server CPU per /health request", "us", "nginx_cpu_per_req_us", kNone, 0},
    {"nginx_cpu_per_req_us", "  peer: nginx", "us", "", kNone, 0},
    {"cpr_rps_c10", "/health req/s, new connection each, 10", "req/s", "nginx_cpr_rps_c10", kNone,
     0},
    {"nginx_cpr_rps_c10", "  peer: nginx, 1 worker", "req/s", "", kNone, 0},
    {"cpr_lat_p50_c10_us", "/health latency p50, new connection each", "us",
     "nginx_cpr_lat_p50_c10_us", kNone, 0},
    {"nginx_cpr_lat_p50_c10_us", "  peer: nginx", "us", "", kNone, 0},
    {"cpr_cpu_per_req_us", "server CPU per connection + request", "us", "nginx_cpr_cpu_per_req_us",
     kNone, 0},
    {"nginx_cpr_cpu_per_req_us", "  peer: nginx", "us", "", kNone, 0},
    {"cost_peer_check_us", "  of which: peer-user check (diag)", "us", "", kNone, 0},
    {"cost_peer_check_proc_us", "  peer-user check by /proc alone", "us", "", kNone, 0},
    {"cost_parse_us", "  of which: parse the request", "us", "", kNone, 0},
    {"cost_expressions_us", "  of which: compile + match both routes", "us", "", kNone, 0},
    {"cost_log_us", "  of which: the 'I' log line", "us", "", kNone, 0},
    {"cost_log_cpu_us", "  the log line, all threads' CPU", "us", "", kNone, 0},
    {"cost_write_us", "  of which: build + write the 200", "us", "", kNone, 0},
    {"cost_rest_us", "  of which: the rest", "us", "", kAtMost, 8},
    {"cost_outside_expr_us", "  everything but the expressions", "us", "", kAtMost, 8},
    {"rss_idle_kib", "resident size, idle after start", "KiB", "", kAtMost, 6144},
    {"rss_conns_kib", "resident size, 1000 idle connections", "KiB", "rss_idle_kib", kNone, 0},
    {"rss_after_kib", "resident size, after they closed", "KiB", "rss_idle_kib", kNone, 0},
    {"per_conn_bytes", "resident bytes per idle connection", "B", "", kAtMost, 10240},
    {"idle_cpu_ms", "CPU time in 10 s idle (utime+stime)", "ms", "", kAtMost, 0},
};

// Fewer decimals as the size grows: 6144 gives "6144", 12.34 gives "12.3" and 0.3 gives "0.300".
// The size is judged before rounding, so 9.9996 prints as "10.000".
std::string Number(double value) {
    char text[32];
    const double magnitude = std::fabs(value);
    std::snprintf(text, sizeof text,
                  magnitude >= 1000 ? "%.0f"
                  : magnitude >= 10 ? "%.1f"
                                    : "%.3f",
                  value);
    return text;
}

// Quotes text for JSON. Bytes from 0x80 up pass unchanged, so UTF-8 input stays UTF-8.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The target as both outputs show it: a limit of 0.3 on the median reads "<= 0.300", a ratio limit
// of 2 reads "<= 2.000x".
std::string TargetText(const Figure& figure) {
    switch (figure.goal) {
        case Goal::kNone:
            return "";
        case Goal::kAtMost:
            return "<= " + Number(figure.limit);
        case Goal::kAtLeast:
            return ">= " + Number(figure.limit);
        case Goal::kRatioAtMost:
            return "<= " + Number(figure.limit) + "x";
        case Goal::kRatioAtLeast:
            return ">= " + Number(figure.limit) + "x";
    }
    return "";
}

}  // namespace

// Takes its own copy because it sorts; the caller's samples keep the order of the file, in which
// the JSON lists them.
Summary Summarize(std::vector<double> samples) {
    Summary summary;
    summary.count = samples.size();
    if (samples.empty()) {
        return summary;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // For 1, 2, 3, 10 the middle pair is at indexes 1 and 2, giving 2.5.
    summary.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // The rank counts from 1, hence the minus one below. Ten samples give rank 9, index 8; five
    // give 4.5, rounded up to rank 5, which is the maximum.
    const auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
    summary.p90 = samples[std::max<std::size_t>(rank, 1) - 1];
    summary.min = samples.front();
    summary.max = samples.back();
    return summary;
}

// A file that cannot be opened gives an empty set, just as an empty file does.
SampleSet ReadSamples(const std::string& path) {
    SampleSet set;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "env") {
            std::string name;
            fields >> name >> std::ws;
            // Takes the rest of the line, spaces included: "env cpu Some model" stores "Some
            // model" under "cpu". A later line with the same name and a text replaces the earlier
            // one.
            std::getline(fields, set.environment[name]);
            continue;
        }
        double value = 0;
        // A blank line leaves the key empty, and a second word that does not start with a number
        // fails the read; both lines are dropped. Words after the value are ignored.
        if (!key.empty() && key[0] != '#' && (fields >> value)) {
            // Keys are not checked against the known figures here; Report passes over those it
            // does not know.
            set.figures[key].push_back(value);
        }
    }
    return set;
}

namespace {

// Whether a figure met its target; empty when it has none or its baseline is missing.
std::optional<bool> TargetMet(const Figure& figure, double median, std::optional<double> ratio) {
    // Limits are inclusive: a median of 0 meets an "at most 0" target.
    switch (figure.goal) {
        case Goal::kNone:
            break;
        case Goal::kAtMost:
            return median <= figure.limit;
        case Goal::kAtLeast:
            return median >= figure.limit;
        case Goal::kRatioAtMost:
            // No ratio means no verdict, not a miss. The type is spelled out because bool and
            // nullopt have no common type for the conditional.
            return ratio ? std::optional<bool>(*ratio <= figure.limit) : std::nullopt;
        case Goal::kRatioAtLeast:
            return ratio ? std::optional<bool>(*ratio >= figure.limit) : std::nullopt;
    }
    return std::nullopt;
}

// The column widths must match those of the header line in Report.
void TableRow(const Figure& figure, const Summary& s, std::optional<double> ratio,
              std::optional<bool> met, std::ostream& table) {
    char line[256];
    const std::string range = Number(s.min) + "-" + Number(s.max);
    // The strings made by Number and TargetText live until the end of this statement, so their
    // c_str pointers hold for the whole call.
    std::snprintf(line, sizeof line, "%-40s %6s %10s %10s %21s %3zu %9s %8s %s\n", figure.label,
                  figure.unit, Number(s.median).c_str(), Number(s.p90).c_str(), range.c_str(),
                  s.count, ratio ? (Number(*ratio) + "x").c_str() : "", TargetText(figure).c_str(),
                  !met   ? ""
                  : *met ? "met"
                         : "MISSED");
    table << line;
}

// Writes one member without a separator before it; the caller adds that. Parts that do not apply
// are left out, not written as null. Numbers use the stream's own format, so with the default six
// digits 1234567 appears as 1.23457e+06.
void JsonFigure(const Figure& figure, const Summary& s, std::optional<double> ratio,
                std::optional<bool> met, const std::vector<double>& values, std::ostream& json) {
    json << JsonString(figure.key) << ": {\"label\": " << JsonString(figure.label)
         << ", \"unit\": " << JsonString(figure.unit) << ", \"median\": " << s.median
         << ", \"p90\": " << s.p90 << ", \"min\": " << s.min << ", \"max\": " << s.max
         << ", \"n\": " << s.count;
    // The baseline is named even when it has no samples; the ratio is then absent.
    if (*figure.baseline != '\0') {
        json << ", \"baseline\": " << JsonString(figure.baseline);
    }
    if (ratio) {
        json << ", \"ratio\": " << *ratio;
    }
    if (figure.goal != Goal::kNone) {
        json << ", \"target\": " << JsonString(TargetText(figure));
    }
    // Tests whether there is a verdict, not what it is, so a miss is written as false.
    if (met) {
        json << ", \"met\": " << (*met ? "true" : "false");
    }
    json << ", \"samples\": [";
    const char* comma = "";
    for (const double value : values) {
        json << comma << value;
        comma = ", ";
    }
    json << "]}";
}

}  // namespace

bool Report(const SampleSet& samples, std::ostream& table, const std::string& jsonPath) {
    std::map<std::string, Summary> summaries;
    // All summaries come first because a baseline may stand after the figure that needs it, as
    // ready_baseline_ms does after ready_ms.
    for (const auto& [key, values] : samples.figures) {
        summaries[key] = Summarize(values);
    }

    char line[256];
    std::snprintf(line, sizeof line, "%-40s %6s %10s %10s %21s %3s %9s %8s %s\n", "figure", "unit",
                  "median", "p90", "min-max", "n", "ratio", "target", "");
    table << line;
    std::ostringstream json;
    json << "{\n  \"environment\": {";
    const char* separator = "";
    for (const auto& [name, text] : samples.environment) {
        json << separator << "\n    " << JsonString(name) << ": " << JsonString(text);
        separator = ",";
    }
    json << "\n  },\n  \"figures\": {";
    separator = "";
    for (const Figure& figure : kFigures) {
        const auto found = summaries.find(figure.key);
        if (found == summaries.end()) {
            continue;
        }
        const Summary& s = found->second;
        std::optional<double> ratio;
        const auto base = summaries.find(figure.baseline);
        // A zero baseline median would divide by zero, so it counts as no baseline. Otherwise
        // medians of 30 and 16 give 1.875, which meets a limit of 2x.
        if (base != summaries.end() && base->second.median != 0) {
            ratio = s.median / base->second.median;
        }
        // The ratio is shown whenever it exists, but only the ratio goals are judged by it:
        // token_agent_ms shows one and is judged by its median.
        const std::optional<bool> met = TargetMet(figure, s.median, ratio);
        TableRow(figure, s, ratio, met, table);
        json << separator << "\n    ";
        // The key is present, since the summaries were built from this same map.
        JsonFigure(figure, s, ratio, met, samples.figures.at(figure.key), json);
        separator = ",";
    }
    json << "\n  }\n}\n";
    std::ofstream out(jsonPath);
    out << json.str();
    // False when the file could not be opened, as the write then fails too. A missed target does
    // not affect the result.
    return static_cast<bool>(out);
}
