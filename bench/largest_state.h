// LargestState: the biggest State the limits allow, for benchmarks.
//
// 20 buildings, each with a 42-row draft, a published snapshot of 42 rows and
// a full history of 30 snapshots of 42 rows; 200 paired screens with their
// token hashes; an owner account. The texts look like a real directory (names
// of firms, suites, titles, labels) so that string handling is measured on
// realistic lengths. Deterministic: every call returns the same state.
// Header-only; no shared state, safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "signage/base/time.h"
#include "signage/model/model.h"

namespace signage {
namespace largest_state_detail {

inline constexpr int kBuildings = 20;
inline constexpr int kRows = 42;
inline constexpr int kHistory = 30;
inline constexpr int kScreens = 200;

inline std::string hex64(uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int i = 0; i < 64; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(kHex[x & 15]);
  }
  return out;
}

inline Directory directory(int building, int revision) {
  static const char* const kFirst[] = {
      "Harbor",   "Meridian", "Summit",  "Cedar",    "Northgate", "Bluewater", "Keystone",
      "Lakeside", "Ironwood", "Granite", "Sterling", "Riverside", "Oakmont",   "Pinecrest"};
  static const char* const kSecond[] = {
      "Dental Group",     "Legal LLP",     "Capital Partners",  "Insurance Agency",
      "Physical Therapy", "Architects",    "Wealth Management", "Family Medicine",
      "Consulting & Co.", "Design Studio", "Title Company",     "Accounting Services"};
  static const char* const kTitles[] = {"Lakeside Plaza", "One Meridian Center",
                                        "Granite Tower",  "The Sterling Building",
                                        "Harbor Point",   "Cedar Creek Offices"};
  static const char* const kZones[] = {"America/New_York", "America/Chicago", "America/Denver",
                                       "America/Los_Angeles", "America/Phoenix"};
  Directory d;
  d.title = std::string(kTitles[building % 6]) + " " + std::to_string(100 + building);
  d.timezone = kZones[building % 5];
  d.background = "#0b1f3a";
  d.foreground = "#f5f1e6";
  d.weather_label = "Downtown, Suite " + std::to_string(building + 1);
  d.latitude = 39.7392 + building * 0.0137;
  d.longitude = -104.9903 - building * 0.0211;
  d.weather_enabled = building % 4 != 0;
  std::vector<Tenant> rows;
  for (int r = 0; r < kRows; ++r) {
    const int k = r + revision;
    Tenant t;
    t.id = "t" + std::to_string(building) + "-" + std::to_string(r);
    t.suite = std::to_string(100 * (1 + r / 6) + r % 6 + 1);
    t.name = std::string(kFirst[k % 14]) + " " + kSecond[(k * 5 + building) % 12];
    rows.push_back(std::move(t));
  }
  std::sort(rows.begin(), rows.end(),
            [](const Tenant& a, const Tenant& b) { return a.name < b.name; });
  d.tenants = std::move(rows);
  return d;
}

}  // namespace largest_state_detail

inline State LargestState() {
  namespace d = largest_state_detail;
  State s;
  s.schema = 1;
  s.admin = Admin{"owner", d::hex64(1).substr(0, 32), d::hex64(2)};
  const int64_t base = 1735689600;  // 2025-01-01T00:00:00Z
  std::vector<Building> buildings;
  for (int b = 0; b < d::kBuildings; ++b) {
    Building bl;
    bl.id = d::hex64(100 + b).substr(0, 16);
    bl.name = "Building " + std::to_string(b + 1) + " – " + d::directory(b, 0).title;
    bl.draft = d::directory(b, d::kHistory + 2);
    bl.draft_version = 3 * d::kHistory + 7;
    const int revision = d::kHistory + 1;
    bl.published = Snapshot{revision, Time::FromUnix(base + revision * 86400, 123456700),
                            d::directory(b, revision)};
    std::vector<Snapshot> history;
    for (int h = revision - 1; h >= 1; --h) {
      history.push_back(
          Snapshot{h, Time::FromUnix(base + h * 86400 + b, 987654300), d::directory(b, h)});
    }
    bl.history = std::move(history);
    buildings.push_back(std::move(bl));
  }
  std::vector<StoredDevice> devices;
  for (int i = 0; i < d::kScreens; ++i) {
    StoredDevice dev;
    dev.id = d::hex64(1000 + i).substr(0, 16);
    dev.name = "Lobby screen " + std::to_string(i + 1);
    dev.building_id = buildings[i % d::kBuildings].id;
    dev.pair_expires = Time::FromUnix(base + i * 60 + 900, 500000000);
    dev.revoked = i % 17 == 0;
    dev.created_at = Time::FromUnix(base + i * 60, 500000000);
    if (!dev.revoked) dev.token_hash = d::hex64(5000 + i);
    devices.push_back(std::move(dev));
  }
  s.buildings = std::move(buildings);
  s.devices = std::move(devices);
  return s;
}

}  // namespace signage
