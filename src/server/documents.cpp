// The read-only documents of the local API, built from the machine reader,
// the history store and the IP databases.

#include "collect/activity.h"
#include "collect/baseline.h"
#include "collect/facts.h"
#include "config/presets.h"
#include "geo/geo.h"
#include "healthwatch/healthwatch.h"
#include "healthwatch/view.h"
#include "rules/rules.h"
#include "server/server.h"
#include "statuspage/statuspage.h"
#include "subscriber/autonomy.h"

namespace bw::server {
namespace {

// Builds the local API's read-only JSON documents from the machine reader, the history store and
// the IP databases. `StoreSamples` adapts the store to the collector's sample-store interface and
// `newSampleStore` hands one out. `GeoEnricher` answers country, AS and rule-tag lookups for one
// connections snapshot and releases the database pages in its destructor, so each snapshot builds
// its own and drops it on return. Most `Server` methods call a collector with the clock's current
// time and encode the result, clamping any requested limit before narrowing it to int.
class StoreSamples : public collect::SampleStore {
 public:
  explicit StoreSamples(store::Store& store) : store_(store) {}

  Result<void> Insert(const std::string& time, double cpu, double mem, double disk,
                      std::optional<double> load1) override {
    return store_.Insert(time, cpu, mem, disk, load1);
  }
  Result<void> InsertAgg(const std::string& time, double cpu, double mem, double net, std::int64_t procs) override {
    return store_.InsertAgg(time, cpu, mem, net, procs);
  }
  Result<void> Prune(SysTime cutoff) override { return store_.Prune(cutoff); }
  Result<collect::AggStats> AggStat(SysTime from, SysTime to, int hour) override {
    // Store errors pass through unchanged; a success is copied field by field into the collector's
    // type.
    auto stats = store_.AggStat(from, to, hour);
    if (!stats) {
      return std::unexpected(stats.error());
    }
    return collect::AggStats{stats->CPU, stats->Mem, stats->Net, stats->Procs, stats->Count};
  }

 private:
  store::Store& store_;
};

// Country, organisation and AS number from the carried databases; rule tags
// from the built-in rules and then the stored ones, read once per snapshot.
// The database pages a snapshot's lookups touched are let go with it, so that
// an idle agent keeps its start-up size.
class GeoEnricher : public collect::Enricher {
 public:
  explicit GeoEnricher(const std::vector<rules::Rule>& rules) : matcher_(rules) {}
  // Copying is disabled so that each enricher releases the pages exactly once.
  GeoEnricher(const GeoEnricher&) = delete;
  GeoEnricher& operator=(const GeoEnricher&) = delete;
  ~GeoEnricher() override { geo::releaseDatabasePages(); }

  std::string Country(const std::string& address) const override { return geo::Country(address); }
  collect::AutonomousSystem System(const std::string& address) const override {
    auto found = geo::LookupAS(address);
    return {std::move(found.Org), found.ASN};
  }
  std::vector<std::string> Match(const std::string& host, const std::string& org, std::uint32_t asn) const override {
    return matcher_.Match(host, org, asn);
  }

 private:
  rules::Matcher matcher_;
};

std::vector<rules::Rule> snapshotRules(store::Store& store) {
  std::vector<rules::Rule> stored;
  // The vector that GetRules returns lives for the whole loop, so its rules can be moved out of
  // it.
  for (auto& rule : store.GetRules()) {
    stored.push_back(rules::Rule{std::move(rule.MatchType), std::move(rule.MatchValue), std::move(rule.Tags)});
  }
  // Only the stored rules are passed in; the matcher gets whatever SnapshotRules returns.
  return rules::SnapshotRules(stored);
}

}  // namespace

std::unique_ptr<collect::SampleStore> newSampleStore(store::Store& store) {
  return std::make_unique<StoreSamples>(store);
}

std::string Server::statusPage() { return std::string(statuspage::statusPageHtml()); }

json::Record Server::health() {
  return collect::Encode(collect::BuildHealth(reader_, started_, Mode(), clock_.now()));
}

json::Record Server::diagnostics() { return collect::Encode(collect::Diag(reader_, clock_.now())); }

json::Record Server::processes(std::int64_t limit) {
  const collect::BlockedSet blocked = store_.GetBlocked();
  // Clamping before the int cast keeps large values from overflowing: 5,000,000 becomes 1,000,000
  // and -7 becomes -1.
  const int clamped = static_cast<int>(std::clamp<std::int64_t>(limit, -1, 1'000'000));
  return collect::Encode(collect::Processes(reader_, processTable_, clamped, &blocked, clock_.now()));
}

collect::ConnectionsSnapshot Server::connectionsSnapshot(const collect::TagMap& tags) {
  // Built per call, so the stored rules are read once per snapshot and the database pages go when
  // this call returns.
  const GeoEnricher enricher(snapshotRules(store_));
  return collect::Connections(reader_, tags, enricher, clock_.now());
}

collect::ProcessesResponse Server::processList(const collect::BlockedSet& blocked) {
  // Passes a limit of 0, unlike `processes`, which forwards the caller's limit.
  return collect::Processes(reader_, processTable_, 0, &blocked, clock_.now());
}

json::Record Server::connections() {
  auto tags = store_.GetAllTags();
  const GeoEnricher enricher(snapshotRules(store_));
  // A failed tag read gives an empty tag map, not an error.
  return collect::Encode(collect::Connections(reader_, tags ? *tags : collect::TagMap{}, enricher, clock_.now()));
}

Result<json::Record> Server::historySamples(const Window& window) {
  // A query error is returned as it is; otherwise the document is an array with one encoded entry
  // per sample, empty when there are none.
  auto samples = store_.Query(window.from, window.to, window.stepSeconds);
  if (!samples) {
    return std::unexpected(samples.error());
  }
  json::Record out = json::Record::array();
  for (const auto& sample : *samples) {
    out.push_back(store::EncodeHistorySample(sample));
  }
  return out;
}

json::Record Server::activity(std::int64_t limit) {
  const int clamped = static_cast<int>(std::clamp<std::int64_t>(limit, -1, 1'000'000));
  return collect::Encode(collect::Activity(reader_, clamped, clock_.now()));
}

json::Record Server::baseline() { return collect::Encode(collect::computeBaseline(*samples_, clock_.now())); }

json::Record Server::autonomy() { return subscriber::EncodeAutonomy(subscriber::LastAutonomy()); }

json::Record Server::healthWatch() { return healthView(); }

json::Record Server::healthView() {
  const auto snapshots = store_.GetHealthSnapshots();
  // With a running health engine the view comes from it; otherwise it is built from the
  // configuration record, both joined with the stored snapshots.
  if (health_) {
    return healthwatch::View(health_.get(), snapshots, clock_.now());
  }
  return healthwatch::BuildView(cfg_.view().get(), snapshots, clock_.now());
}

json::Record Server::presets() { return config::EncodePresets(); }

}  // namespace bw::server
