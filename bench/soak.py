#!/usr/bin/env python3
"""Soak driver for bench/soak.sh: simulated screens, the owner and one real
player against a running `directory serve`, for a fixed time.

- Screens: every token in TOKENS syncs every SYNC_SECONDS (3 s, 100 times the
  players' 300 s rate), spread evenly over the interval, reporting the
  revision it holds; a reply with a snapshot moves it to that revision.
- Owner: signs in, then every OWNER_SECONDS saves a changed draft (a new
  title) of the next building, round robin, and publishes it. The tool keeps
  each building's draftVersion itself, so it never races its own saves and no
  409 is expected.
- Real player: `directory player` (already paired, in PLAYER_DIR) is killed
  with SIGKILL and started again at random intervals.
- The server's resident set (VmRSS) is sampled every 10 s.

At the end the owner stops, the real player is restarted once more, every
screen syncs once more, and the tool checks:
  1. no reply outside 2xx (every status is counted by method and path);
  2. the server's resident set is flat: after the first minute, the mean of
     the last third of the samples is within 10% of the middle third's;
  3. every acknowledged publish reached the screens: every screen ends on its
     building's latest acknowledged revision, and every acknowledged revision
     was received by at least one screen (how many screen/revision pairs were
     skipped because a publish overtook a sync is reported as a figure);
  4. the server's own view (GET /api/state) agrees with the tool's record:
     each building's published revision and draftVersion, the real player's
     reported revision;
  5. state.json on disk equals GET /api/state where the two forms overlap:
     the whole `buildings` list (drafts, versions, published snapshots and
     histories, compared as parsed JSON values), and for devices the id,
     name, buildingId, createdAt, pairExpires and revoked members in order
     (the state reply carries live status instead of hashes).
Prints the figures and one line "SOAK PASS" or "SOAK FAIL: ..." and exits 0
or 1. Every loop is bounded by the duration; the player is stopped on every
way out.

Usage: soak.py PORT TOKENS REVISIONS PASSWORD DATA_DIR DIRECTORY_EXE
               PLAYER_DIR PLAYER_PORT SERVER_PID DURATION_SECONDS
"""
import collections
import http.client
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

SYNC_SECONDS = 3.0
OWNER_SECONDS = 3.0
SCREEN_THREADS = 8


class Client:
    """One keep-alive connection; reconnects after a failure."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def request(self, method, path, body=None, headers=None):
        hdrs = {"Content-Type": "application/json"} if body is not None else {}
        hdrs.update(headers or {})
        data = json.dumps(body) if body is not None else None
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                self.conn.request(method, path, body=data, headers=hdrs)
                r = self.conn.getresponse()
                raw = r.read()
                return r.status, r.getheaders(), raw
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                # A request on a connection the server had already closed is
                # sent again once on a fresh one; a second failure counts.
                if attempt == 1:
                    return 0, [], b""
        return 0, [], b""


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.errors = []

    def add(self, key, status, body=b""):
        with self.lock:
            self.counts[(key, status)] += 1
            if not 200 <= status < 300 and len(self.errors) < 20:
                self.errors.append("%s -> %d %s" % (key, status, body[:200].decode("utf-8", "replace")))


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def main():
    (port, tokens_file, revisions_file, password, data_dir, exe, player_dir, player_port,
     server_pid, duration) = sys.argv[1:11]
    port, player_port, server_pid, duration = int(port), int(player_port), int(server_pid), float(duration)
    tokens = open(tokens_file).read().split()
    revisions = [int(x) for x in open(revisions_file).read().split()]
    tally = Tally()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    # --- owner sign-in and the starting state ------------------------------
    owner = Client(port)
    st, hdrs, _ = owner.request("POST", "/api/login", {"username": "owner", "password": password})
    cookie = ""
    for name, value in hdrs:
        if name.lower() == "set-cookie" and value.startswith("directory_session="):
            cookie = value.split(";")[0]
    if st != 200 or not cookie:
        print("SOAK FAIL: owner sign-in answered %d" % st)
        return 1
    st, _, body = owner.request("GET", "/api/session", headers={"Cookie": cookie})
    csrf = json.loads(body)["csrf"]
    oh = {"Cookie": cookie, "X-CSRF-Token": csrf}
    st, _, body = owner.request("GET", "/api/state", headers=oh)
    state = json.loads(body)
    buildings = state["buildings"]
    draft_version = {b["id"]: b["draftVersion"] for b in buildings}
    drafts = {b["id"]: b["draft"] for b in buildings}
    acked = {b["id"]: [b["published"]["revision"]] for b in buildings}
    device_building = {d["id"]: d["buildingId"] for d in state["devices"]}

    # Screens: token -> building via the device order (the token file follows
    # the device order of the state); a screen's building is found from the
    # revision file's partner: the state's device list in the same order.
    paired = [d for d in state["devices"] if not d["revoked"]]
    screens = []
    for i, tok in enumerate(tokens):
        screens.append({"token": tok, "building": paired[i]["buildingId"], "held": revisions[i],
                        "seen": set([revisions[i]]), "syncs": 0})
    real_device = paired[len(tokens)]["id"] if len(paired) > len(tokens) else None

    # --- memory samples -----------------------------------------------------
    rss = []  # (seconds since start, kB)
    t0 = time.monotonic()

    def sampler():
        while not stop.is_set():
            rss.append((time.monotonic() - t0, rss_kb(server_pid)))
            stop.wait(10)

    # --- screens ------------------------------------------------------------
    def sync(client, s):
        body = {"revision": s["held"], "renderedRevision": s["held"], "version": "0.1.0",
                "platform": "windows"}
        st, _, raw = client.request("POST", "/api/player/sync", body,
                                    {"Authorization": "Bearer " + s["token"]})
        tally.add("POST /api/player/sync", st, raw)
        s["syncs"] += 1
        if st == 200:
            reply = json.loads(raw)
            snap = reply.get("snapshot")
            if snap is not None:
                s["held"] = snap["revision"]
                s["seen"].add(snap["revision"])

    def screen_worker(mine):
        client = Client(port)
        n = len(screens)
        next_at = {i: t0 + SYNC_SECONDS * i / n for i in mine}
        while not stop.is_set():
            i = min(next_at, key=next_at.get)
            delay = next_at[i] - time.monotonic()
            if delay > 0 and stop.wait(delay):
                break
            sync(client, screens[i])
            next_at[i] += SYNC_SECONDS
            # A worker that fell behind catches up without a burst.
            if next_at[i] < time.monotonic():
                next_at[i] = time.monotonic() + SYNC_SECONDS * random.random()

    # --- owner --------------------------------------------------------------
    publishes = [0]

    def owner_worker():
        n = 0
        while not stop.is_set():
            b = buildings[n % len(buildings)]["id"]
            n += 1
            d = dict(drafts[b])
            d["title"] = "Soak %d" % n
            st, _, raw = owner.request("POST", "/api/buildings/%s/save" % b,
                                       {"version": draft_version[b], "directory": d}, oh)
            tally.add("POST /api/buildings/{id}/save", st, raw)
            if st == 200:
                draft_version[b] = json.loads(raw)["version"]
                st, _, raw = owner.request("POST", "/api/buildings/%s/publish" % b,
                                           {"version": draft_version[b]}, oh)
                tally.add("POST /api/buildings/{id}/publish", st, raw)
                if st == 200:
                    acked[b].append(json.loads(raw)["revision"])
                    publishes[0] += 1
            stop.wait(OWNER_SECONDS * (0.5 + random.random()))

    # --- real player --------------------------------------------------------
    player = {"proc": None, "starts": 0, "log": open(os.path.join(player_dir, "..", "player.log"), "ab")}

    def start_player():
        player["proc"] = subprocess.Popen(
            [exe, "player", "-data", player_dir, "-listen", "127.0.0.1:%d" % player_port],
            stdout=subprocess.DEVNULL, stderr=player["log"])
        player["starts"] += 1

    def kill_player():
        p = player["proc"]
        if p is not None and p.poll() is None:
            p.send_signal(signal.SIGKILL)
            p.wait()

    def player_worker():
        while not stop.is_set():
            if stop.wait(random.uniform(5, 60)):
                break
            kill_player()
            start_player()

    threads = [threading.Thread(target=sampler)]
    for k in range(SCREEN_THREADS):
        threads.append(threading.Thread(target=screen_worker,
                                        args=(list(range(k, len(screens), SCREEN_THREADS)),)))
    threads.append(threading.Thread(target=owner_worker))
    threads.append(threading.Thread(target=player_worker))
    start_player()
    try:
        for t in threads:
            t.start()
        end = t0 + duration
        while time.monotonic() < end:
            time.sleep(min(5.0, max(0.0, end - time.monotonic())))
        stop.set()
        for t in threads:
            t.join(60)
        rss.append((time.monotonic() - t0, rss_kb(server_pid)))

        # --- settle: one more restart and sync round --------------------------
        kill_player()
        start_player()
        client = Client(port)
        for s in screens:
            sync(client, s)
        latest = {b: acked[b][-1] for b in acked}
        real_revision = None
        deadline = time.monotonic() + 30
        while real_device and time.monotonic() < deadline:
            st, _, raw = owner.request("GET", "/api/state", headers=oh)
            for d in json.loads(raw)["devices"]:
                if d["id"] == real_device:
                    real_revision = d["status"]["revision"]
            if real_revision == latest[device_building[real_device]]:
                break
            time.sleep(0.5)
    finally:
        stop.set()
        kill_player()

    # --- checks -------------------------------------------------------------
    failures = []
    print("duration %.0f s, %d screens syncing every %.0f s, %d acknowledged publishes, "
          "%d real player starts" % (duration, len(screens), SYNC_SECONDS, publishes[0],
                                      player["starts"]))
    print("replies by method, path and status:")
    for (key, status), n in sorted(tally.counts.items()):
        print("  %-34s %3d  %8d" % (key, status, n))
        if not 200 <= status < 300:
            failures.append("%d replies %d on %s" % (n, status, key))
    for e in tally.errors:
        print("  error: " + e)

    mid = rss[len(rss) // 2] if rss else (0, -1)
    print("server VmRSS: start %d kB, middle %d kB (at %.0f s), end %d kB, max %d kB, %d samples" %
          (rss[0][1], mid[1], mid[0], rss[-1][1], max(k for _, k in rss), len(rss)))
    print("server VmRSS every minute (kB): " +
          " ".join(str(k) for t, k in rss if int(t) % 60 < 10 or t == rss[-1][0]))
    # Flat: after the first minute (allocator warm-up) the mean of the last
    # third of the samples is within 10% of the mean of the middle third, and
    # the least-squares trend over those samples is printed. A leak shows as
    # a steady climb; the copies of the whole state made per request make the
    # resident set swing by tens of MB around a level that does not move.
    warm = [(t, k) for t, k in rss if t >= 60] or rss
    third = max(1, len(warm) // 3)
    mid_mean = sum(k for _, k in warm[third:2 * third]) / max(1, len(warm[third:2 * third]))
    end_mean = sum(k for _, k in warm[-third:]) / third
    n = len(warm)
    mt = sum(t for t, _ in warm) / n
    mk = sum(k for _, k in warm) / n
    den = sum((t - mt) ** 2 for t, _ in warm) or 1.0
    slope = sum((t - mt) * (k - mk) for t, k in warm) / den  # kB per second
    print("server VmRSS after the first minute: mean of the middle third %.0f kB, of the last "
          "third %.0f kB, trend %+.1f MB per 10 minutes" % (mid_mean, end_mean, slope * 600 / 1024))
    if end_mean > 1.10 * mid_mean:
        failures.append("server memory grew %.0f%% from the middle to the end" %
                        (100 * (end_mean / mid_mean - 1)))

    behind = [i for i, s in enumerate(screens) if s["held"] != latest[s["building"]]]
    unseen = [(b, r) for b in acked for r in acked[b][1:]
              if not any(r in s["seen"] for s in screens if s["building"] == b)]
    skipped = sum(1 for s in screens for r in acked[s["building"]][1:] if r not in s["seen"])
    pairs = sum(len(acked[s["building"]]) - 1 for s in screens)
    print("screens on their building's latest revision after the last round: %d of %d" %
          (len(screens) - len(behind), len(screens)))
    print("acknowledged revisions received by no screen: %d; screen/revision pairs skipped "
          "(overtaken by a newer publish before the screen's next sync): %d of %d" %
          (len(unseen), skipped, pairs))
    print("real player (device %s) reports revision %s, latest %s" %
          (real_device, real_revision, latest.get(device_building.get(real_device))))
    if behind:
        failures.append("%d screens behind" % len(behind))
    if unseen:
        failures.append("%d acknowledged revisions never reached a screen" % len(unseen))
    if real_device and real_revision != latest[device_building[real_device]]:
        failures.append("the real player holds revision %s" % real_revision)

    st, _, raw = owner.request("GET", "/api/state", headers=oh)
    final = json.loads(raw)
    with open(os.path.join(data_dir, "state.json")) as f:
        disk = json.load(f)
    for b in final["buildings"]:
        if b["published"]["revision"] != latest[b["id"]]:
            failures.append("building %s published %d, last acknowledged %d" %
                            (b["id"], b["published"]["revision"], latest[b["id"]]))
        if b["draftVersion"] != draft_version[b["id"]]:
            failures.append("building %s draftVersion %d, expected %d" %
                            (b["id"], b["draftVersion"], draft_version[b["id"]]))
    same_buildings = disk["buildings"] == final["buildings"]
    keys = ("id", "name", "buildingId", "createdAt", "pairExpires", "revoked")
    same_devices = ([{k: d.get(k) for k in keys} for d in disk["devices"]] ==
                    [{k: d.get(k) for k in keys} for d in final["devices"]])
    print("state.json vs GET /api/state: buildings %s (%d buildings, %d history snapshots), "
          "devices %s (%d)" % ("equal" if same_buildings else "DIFFER", len(disk["buildings"]),
                              sum(len(b["history"]) for b in disk["buildings"]),
                              "equal" if same_devices else "DIFFER", len(disk["devices"])))
    if not same_buildings:
        failures.append("state.json buildings differ from the server's")
    if not same_devices:
        failures.append("state.json devices differ from the server's")

    if failures:
        print("SOAK FAIL: " + "; ".join(failures))
        return 1
    print("SOAK PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
