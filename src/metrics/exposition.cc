/*
 * Writes the metrics page in the Prometheus text format. Render walks a fixed sequence of
 * families, taking the state of the moment from ScrapeView, running counters and histograms from
 * Instruments, and process figures from ProcessStats. For each family it calls Family for the HELP
 * and TYPE lines and then Sample or Histogram for the values, since the format wants a family's
 * samples together beneath its header. All of it is appended to one buffer, which the caller hands
 * in and gets back filled.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace metrics {
namespace {

// Help text and label values share this escaping, except that a double quote is special only
// inside a quoted label value. So a"b becomes a\"b in a label and stays as it is in help text.
void appendEscaped(std::string& out, std::string_view v, bool quote_too) {
  // Label values are port numbers and fixed words: almost never escaped.
  if (v.find_first_of(quote_too ? std::string_view("\\\n\"") : std::string_view("\\\n")) ==
      std::string_view::npos) {
    out.append(v);
    return;
  }
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote_too && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// The format spells the special values NaN, +Inf and -Inf, while fmt would print nan and inf. For
// other values "{}" gives the shortest text that reads back as the same double.
void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

// Call it once per family, before the family's samples. The help text is escaped because a raw
// newline would end the comment line early and leave the rest to be parsed as a sample.
void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += type;
  out_.push_back('\n');
}

// Writes a sample line up to and including the space before its value; the caller adds the value
// and the newline. Without labels the braces are left out: "name " as against name{port="1080"}
// followed by a space.
void TextWriter::head(std::string_view name, std::initializer_list<Label> labels,
                      std::optional<Label> extra) {
  out_ += name;
  if (labels.size() == 0 && !extra) {
    out_.push_back(' ');
    return;
  }
  out_.push_back('{');
  bool first = true;
  auto one = [&](const Label& l) {
    if (!first) out_.push_back(',');
    first = false;
    out_ += l.name;
    out_ += "=\"";
    appendEscaped(out_, l.value, true);
    out_.push_back('"');
  };
  for (const auto& l : labels) one(l);
  // The extra label comes last, so a histogram's le follows the caller's own labels.
  if (extra) one(*extra);
  out_ += "} ";
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  head(name, labels);
  appendDouble(out_, value);
  out_.push_back('\n');
}

// Integers have their own overloads because a double is exact only up to 2^53: 9007199254740993
// would come out as 9007199254740992, and a large byte counter would stop moving in small steps.
void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels,
                        uint64_t value) {
  head(name, labels);
  fmt::format_int v(value);
  out_.append(v.data(), v.size());
  out_.push_back('\n');
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value) {
  head(name, labels);
  fmt::format_int v(value);
  out_.append(v.data(), v.size());
  out_.push_back('\n');
}

// Expects counts that are already cumulative, with one entry more than there are bounds. Bounds
// {0.5, 2.5} with counts {3, 5, 6} give le="0.5" 3, le="2.5" 5 and le="+Inf" 6, followed by the
// _sum and _count lines.
void TextWriter::Histogram(std::string_view name, std::initializer_list<Label> labels,
                           const Histogram::Snapshot& h) {
  const std::string bucket = fmt::format("{}_bucket", name);
  std::string le;
  for (size_t i = 0; i < h.cumulative.size(); ++i) {
    le.clear();
    if (i < h.bounds.size()) {
      appendDouble(le, h.bounds[i]);
    } else {
      // The entry past the last bound is the bucket that takes in every observation.
      le = "+Inf";
    }
    head(bucket, labels, Label{"le", le});
    fmt::format_to(std::back_inserter(out_), "{}\n", h.cumulative[i]);
  }
  head(fmt::format("{}_sum", name), labels);
  appendDouble(out_, h.sum_seconds);
  out_.push_back('\n');
  head(fmt::format("{}_count", name), labels);
  // Taken from the last bucket and not from a separate counter, so _count and the +Inf bucket
  // agree within a page. An empty snapshot gives 0.
  fmt::format_to(std::back_inserter(out_), "{}\n", h.cumulative.empty() ? 0 : h.cumulative.back());
}

// buf is only a source of capacity: its old text is discarded. The metric names, labels and types
// form the interface that dashboards and alerts query, so renaming one breaks them even though the
// page stays valid.
std::string Render(const ScrapeView& v, const Instruments& in, const ProcessStats& proc,
                   std::string buf) {
  // clear drops the old text but in practice keeps the allocation, so a page of similar size needs
  // no new one.
  buf.clear();
  TextWriter w(std::move(buf));
  // Roughly 80 bytes a sample: one allocation for a page of any size.
  w.Reserve(16 * 1024 + 80 * (2 * v.bytes.size() + v.port_connections.size()) +
            (v.edge_mode ? 80 * 8 * in.ports.Size() : 0));

  w.Family("quenlar_build_info", "gauge", "Version and commit of the running service (always 1).");
  // The explicit int64_t is needed here and below: a plain int converts equally well to double,
  // uint64_t and int64_t, and the call would be ambiguous.
  w.Sample("quenlar_build_info", {{"version", v.version}, {"commit", v.commit}}, int64_t{1});

  // Traffic as the core's connection telemetry accounts it.
  w.Family("quenlar_port_bytes_total", "counter",
           "Bytes relayed per proxy port, direction (up: client to destination, down: back) "
           "and route class, since the service started.");
  // Each entry yields two samples, up and down, which is why the reservation above counts v.bytes
  // twice.
  for (const auto& b : v.bytes) {
    w.Sample("quenlar_port_bytes_total", {{"port", b.port}, {"direction", "up"}, {"route", b.route}},
             b.up);
    w.Sample("quenlar_port_bytes_total",
             {{"port", b.port}, {"direction", "down"}, {"route", b.route}}, b.down);
  }
  w.Family("quenlar_port_connections", "gauge",
           "Connections the core currently lists per proxy port.");
  for (const auto& [port, n] : v.port_connections) {
    w.Sample("quenlar_port_connections", {{"port", port}}, n);
  }

  // The edge's own figures (edge mode only; absent in native mode).
  if (v.edge_mode) {
    struct Row {
      std::string port;
      const PortCounters* c;
    };
    // The ports are collected once, so each edge family lists the same ports in the same order and
    // the port text is built only once. The rows point at the counters themselves, which must stay
    // in place until the last edge family is written.
    std::vector<Row> rows;
    in.ports.ForEach([&](uint16_t port, const PortCounters& c) {
      rows.push_back({std::to_string(port), &c});
    });
    w.Family("quenlar_edge_connections_active", "gauge",
             "Client connections the edge is handling now, per port.");
    for (const auto& r : rows) {
      // A relaxed load is enough because the gauge stands alone. The edge keeps working during a
      // scrape, so figures of different families may come from slightly different moments.
      w.Sample("quenlar_edge_connections_active", {{"port", r.port}},
               r.c->active.load(std::memory_order_relaxed));
    }
    w.Family("quenlar_edge_connections_accepted_total", "counter",
             "Client connections the edge took from a port's listener.");
    for (const auto& r : rows) {
      w.Sample("quenlar_edge_connections_accepted_total", {{"port", r.port}}, r.c->accepted.Value());
    }
    w.Family("quenlar_edge_connections_refused_total", "counter",
             "Client connections the edge closed without relaying them, per port and reason.");
    for (const auto& r : rows) {
      // The index doubles as the Refusal value. Reasons that have not occurred are written as
      // well, with 0, so that a rate over the series sees the first increase.
      for (size_t i = 0; i < r.c->refused.size(); ++i) {
        w.Sample("quenlar_edge_connections_refused_total",
                 {{"port", r.port}, {"reason", RefusalName(static_cast<Refusal>(i))}},
                 r.c->refused[i].Value());
      }
    }
    w.Family("quenlar_edge_listener_errors_total", "counter",
             "Failures to open a port's listener or to accept on it.");
    for (const auto& r : rows) {
      w.Sample("quenlar_edge_listener_errors_total", {{"port", r.port}},
               r.c->listener_errors.Value());
    }
    w.Family("quenlar_edge_handshake_duration_seconds", "histogram",
             "Time from accepting a client to relaying it (authentication and the core's "
             "connect).");
    // One histogram for all ports together; a port label would multiply its bucket lines by the
    // number of ports.
    w.Histogram("quenlar_edge_handshake_duration_seconds", {}, in.edge_handshake.Read());
    w.Family("quenlar_accounting_reports_lost_total", "counter",
             "Connection reports of the edge the accounting dropped because it fell behind.");
    w.Sample("quenlar_accounting_reports_lost_total", {}, in.accounting_reports_lost.Value());
    w.Family("quenlar_accounting_lost_bytes_total", "counter",
             "Bytes carried by dropped connection reports: relayed but counted nowhere.");
    w.Sample("quenlar_accounting_lost_bytes_total", {}, in.accounting_bytes_lost.Value());
  }

  w.Family("quenlar_autobypass_hosts", "gauge", "Hosts currently on the auto-bypass list.");
  // A negative count means there is no figure. The header stays and only the sample is left out,
  // so an unknown count is not mistaken for an empty list.
  if (v.autobypassed_hosts >= 0) w.Sample("quenlar_autobypass_hosts", {}, v.autobypassed_hosts);
  w.Family("quenlar_autobypass_events_total", "counter",
           "Times the auto-bypass engine bypassed a host (new entries and extensions).");
  w.Sample("quenlar_autobypass_events_total", {}, in.bypass_events.Value());

  w.Family("quenlar_proxy_up", "gauge",
           "Whether the last background check through an upstream or resource proxy answered "
           "(1) or not (0).");
  for (const auto& p : v.proxies) {
    w.Sample("quenlar_proxy_up", {{"kind", p.kind}, {"id", p.id}}, int64_t{p.up ? 1 : 0});
  }
  w.Family("quenlar_proxy_latency_seconds", "gauge",
           "Time the last answered background check took through the proxy.");
  // A second pass over the same proxies, because mixing the two families' samples would break
  // their grouping. A proxy with no measured latency gets no sample, since 0 would read as an
  // instant answer.
  for (const auto& p : v.proxies) {
    if (p.latency_seconds) {
      w.Sample("quenlar_proxy_latency_seconds", {{"kind", p.kind}, {"id", p.id}}, *p.latency_seconds);
    }
  }

  w.Family("quenlar_core_up", "gauge", "Whether the proxy core is running (1) or not (0).");
  w.Sample("quenlar_core_up", {}, int64_t{v.core_up ? 1 : 0});
  w.Family("quenlar_core_uptime_seconds", "gauge", "Seconds since the running core started.");
  w.Sample("quenlar_core_uptime_seconds", {}, v.core_uptime_seconds);
  w.Family("quenlar_core_restarts_total", "counter",
           "Times the core ended and the supervisor started it again.");
  w.Sample("quenlar_core_restarts_total", {}, in.core_restarts.Value());
  w.Family("quenlar_core_last_apply_error", "gauge",
           "1 for the class of the latest change the core did not take, until an apply of "
           "the same reach succeeds; 0 for the others.");
  // All four classes are written on each scrape, so a class that recovers goes back to 0 instead
  // of vanishing. With a "reload" error pending, reload is 1 and restart, start and provider are
  // 0. A class missing from this list would show only in the timestamp family below.
  for (const char* cls : {"reload", "restart", "start", "provider"}) {
    const bool on = v.apply_error && v.apply_error->first == cls;
    w.Sample("quenlar_core_last_apply_error", {{"class", cls}}, int64_t{on ? 1 : 0});
  }
  w.Family("quenlar_core_last_apply_error_timestamp_seconds", "gauge",
           "When the latest change the core did not take failed (Unix time).");
  // With no error pending there is no sample at all; a time of 0 would read as a failure in 1970.
  if (v.apply_error) {
    w.Sample("quenlar_core_last_apply_error_timestamp_seconds",
             {{"class", v.apply_error->first}}, v.apply_error->second);
  }
  w.Family("quenlar_core_reloads_total", "counter", "Whole-configuration reloads of the core.");
  // Both results are written even at 0, so a failure ratio can be computed from the first scrape
  // on.
  w.Sample("quenlar_core_reloads_total", {{"result", "ok"}}, in.core_reloads_ok.Value());
  w.Sample("quenlar_core_reloads_total", {{"result", "failed"}}, in.core_reloads_failed.Value());
  w.Family("quenlar_core_reload_duration_seconds", "histogram",
           "Time a whole-configuration reload took (build, check and load).");
  w.Histogram("quenlar_core_reload_duration_seconds", {}, in.core_reload.Read());
  w.Family("quenlar_core_frame_decode_duration_seconds", "histogram",
           "Time to decode one message of the core's connections feed.");
  w.Histogram("quenlar_core_frame_decode_duration_seconds", {}, in.core_frame_decode.Read());
  w.Family("quenlar_core_telemetry_stalled", "gauge",
           "1 while the core's feeds have stopped reporting.");
  w.Sample("quenlar_core_telemetry_stalled", {}, int64_t{v.telemetry_stalled ? 1 : 0});

  w.Family("quenlar_panel_logins_total", "counter", "Panel login attempts by outcome.");
  // As with the refusals, the array index is the enum value, so the array's order must follow
  // LoginOutcome.
  for (size_t i = 0; i < in.logins.size(); ++i) {
    w.Sample("quenlar_panel_logins_total",
             {{"outcome", LoginOutcomeName(static_cast<LoginOutcome>(i))}}, in.logins[i].Value());
  }
  w.Family("quenlar_panel_lockouts_total", "counter",
           "Times a client address was locked out after failed logins.");
  w.Sample("quenlar_panel_lockouts_total", {}, in.lockouts.Value());
  w.Family("quenlar_panel_requests_total", "counter", "Panel HTTP responses by status class.");
  // Matched to requests_by_class by position: slot 0 is 1xx and slot 4 is 5xx. The counter array
  // must not have more slots than there are names here, or the loop would read past the end.
  static constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  for (size_t i = 0; i < in.requests_by_class.size(); ++i) {
    w.Sample("quenlar_panel_requests_total", {{"code", kClasses[i]}},
             in.requests_by_class[i].Value());
  }

  // The standard process families, under their usual names so that existing
  // dashboards and alerts apply.
  if (proc.cpu_seconds >= 0) {
    w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    w.Sample("process_cpu_seconds_total", {}, proc.cpu_seconds);
  }
  // A negative process figure means it is not available, and then the whole family is left out,
  // header included. Zero is a valid reading and is written.
  if (proc.resident_bytes >= 0) {
    w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.Sample("process_resident_memory_bytes", {}, proc.resident_bytes);
  }
  if (proc.virtual_bytes >= 0) {
    w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.Sample("process_virtual_memory_bytes", {}, proc.virtual_bytes);
  }
  if (proc.open_fds >= 0) {
    w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.Sample("process_open_fds", {}, proc.open_fds);
  }
  if (proc.max_fds >= 0) {
    w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.Sample("process_max_fds", {}, proc.max_fds);
  }
  if (proc.start_time_seconds >= 0) {
    w.Family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    w.Sample("process_start_time_seconds", {}, proc.start_time_seconds);
  }
  return w.Take();
}

}  // namespace metrics
