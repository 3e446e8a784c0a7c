#!/usr/bin/env python3
"""Planted faults: applies each small deliberate fault of the list below to a
copy of the engine's sources, one at a time, builds, runs the test suite and
says whether the suite noticed (a test failed or hung: the fault is caught)
or not (missed: a behaviour no test pins).

    python3 scripts/mutants.py                 # every fault, 3 builds at once
    python3 scripts/mutants.py -k purge -j 2   # faults whose name has "purge"
    python3 scripts/mutants.py --list

Each worker copies the tree once (the files git knows, as they stand in the
working tree) to a directory under $TMPDIR, configures a build there
(RelWithDebInfo, no sanitizers, ninja -j4) and then, per fault: writes the
changed file, rebuilds, runs ctest (each test limited to 300 s), writes the
file back. The result is a table on stdout; the exit status is 0 when every
fault applied was caught.
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (name, area, file, text, replacement): `text` must occur exactly once.
MUTANTS = [
    # keys
    ("key-segment-in-use-ignored", "keys", "src/index.cpp",
     "if (GetI16(seg + kSegInUseOffset) == 0) continue;", "if (false) continue;"),
    ("key-length-off-by-one", "keys", "src/index.cpp",
     "std::min<size_t>(textLen, static_cast<size_t>(length));",
     "std::min<size_t>(textLen, static_cast<size_t>(length) + 1);"),
    ("key-field-fits-off-by-one", "keys", "src/index.cpp",
     "return off >= 0 && off + width <= static_cast<int64_t>(recBytes);",
     "return off >= 0 && off + width < static_cast<int64_t>(recBytes);"),
    ("key-compare-length-flipped", "keys", "src/index.cpp",
     "return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);",
     "return a.size() < b.size() ? 1 : (a.size() > b.size() ? -1 : 0);"),
    # insertion
    ("insert-equal-key-turned-round", "insertion", "src/index.cpp",
     "if (r < 0 || TempIRecord.Next() == 0) break;",
     "if (r <= 0 || TempIRecord.Next() == 0) break;"),
    ("insert-equal-key-turned-round-in-memory", "insertion", "src/list_cache.cpp",
     "auto it = t.upper_bound(key);", "auto it = t.lower_bound(key);"),
    ("insert-after-only-inverted", "insertion", "src/index.cpp",
     "    if (r > 0) {\n      p.Case = kAfterOnly;",
     "    if (r >= 0) {\n      p.Case = kAfterOnly;"),
    ("insert-cycle-bound-removed", "insertion", "src/index.cpp",
     "if (++steps > budget) return Status::Damaged;  // a cycle",
     "if (++steps > budget + 1000000) return Status::Damaged;  // a cycle"),
    ("insert-shared-node-check-removed", "insertion", "src/index.cpp",
     "if (seen(pos)) return Status::Damaged;  // one node in two lists",
     "if (false) return Status::Damaged;  // one node in two lists"),
    ("append-slot-not-aligned", "insertion", "src/filer.cpp",
     "kDBHeaderBytes + (DbFile.Length - static_cast<int64_t>(kDBHeaderBytes)) / slot * slot;",
     "DbFile.Length;"),
    # stepping
    ("step-next-wraps-one-early", "stepping", "src/filer.cpp",
     "CurrentRec < Header.NumberOfRecs() ? CurrentRec + 1 : 1",
     "CurrentRec < Header.NumberOfRecs() - 1 ? CurrentRec + 1 : 1"),
    ("step-previous-wraps-wrong", "stepping", "src/filer.cpp",
     "CurrentRec > 1 ? CurrentRec - 1 : Header.NumberOfRecs()",
     "CurrentRec > 1 ? CurrentRec - 1 : 1"),
    ("step-index-end-leads-to-wrong-end", "stepping", "src/index.cpp",
     "target = link != 0 ? link : (forward ? first : IHeader.IDXLast(i));",
     "target = link != 0 ? link : (forward ? IHeader.IDXLast(i) : first);"),
    ("position-past-the-end-allowed", "stepping", "src/filer.cpp",
     "at < static_cast<int64_t>(kDBHeaderBytes) || at >= DbFile.Length)",
     "at < static_cast<int64_t>(kDBHeaderBytes) || at > DbFile.Length)"),
    # finds
    ("exact-find-folds-no-z", "finds", "src/index.cpp",
     "return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;",
     "return (c >= 'A' && c < 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;"),
    ("exact-find-in-memory-folds-no-z", "finds", "src/list_cache.cpp",
     "    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');",
     "    if (c >= 'A' && c < 'Z') c = static_cast<char>(c - 'A' + 'a');"),
    ("exact-find-in-memory-capitals-ignored", "finds", "src/list_cache.cpp",
     "if (l.UpperKeys == 0) {", "if (true) {"),
    ("partial-find-in-memory-folds-case", "finds", "src/list_cache.cpp",
     "if (k.find(key) != std::string::npos) return node.DBOffset;",
     "if (Fold(k).find(Fold(key)) != std::string::npos) return node.DBOffset;"),
    ("partial-find-only-at-the-start", "finds", "src/index.cpp",
     "[&](std::string_view k) { return k.find(key.View()) != std::string_view::npos; });",
     "[&](std::string_view k) { return k.substr(0, key.View().size()) == key.View(); });"),
    ("search-finds-deleted-records", "finds", "src/filer.cpp",
     "if (Deletion == 0 && matches(image)) {", "if (matches(image)) {"),
    ("search-string-stops-early", "finds", "src/filer.cpp",
     "      if (field[k] == 0) return true;\n",
     "      if (field[k] == 0 || k == 3) return true;\n"),
    ("search-field-fits-off-by-one", "finds", "src/filer.cpp",
     "static_cast<uint64_t>(off) + Width > recBytes) return;",
     "static_cast<uint64_t>(off) + Width >= recBytes) return;"),
    # counts
    ("deleted-count-not-raised", "counts", "src/filer.cpp",
     "Header.SetNumberOfDeletedRecs(deleted == INT32_MAX ? deleted : deleted + 1);",
     "Header.SetNumberOfDeletedRecs(deleted);"),
    ("orphan-slot-not-counted", "counts", "src/filer.cpp",
     "std::max<int64_t>(static_cast<int64_t>(Header.NumberOfRecs()) + 1, CurrentRec);",
     "static_cast<int64_t>(Header.NumberOfRecs()) + 1;"),
    ("new-file-keeps-deleted-count", "counts", "src/filer.cpp",
     "    h.SetNumberOfDeletedRecs(0);\n", "\n"),
    ("deleted-mark-misread", "counts", "src/filer.cpp",
     "Deletion = Slot[0] == kDeletedByte ? 1 : 0;", "Deletion = Slot[1] == kDeletedByte ? 1 : 0;"),
    # the purge and its recovery
    ("purge-without-deletions", "purge", "src/filer_purge.cpp",
     "if (Header.NumberOfDeletedRecs() == 0) return 0;",
     "if (Header.NumberOfDeletedRecs() < 0) return 0;"),
    ("purge-keeps-deleted-records", "purge", "src/filer_purge.cpp",
     "      if (Deletion != 0) return true;\n", "\n"),
    ("purge-count-off-by-one", "purge", "src/filer_purge.cpp",
     "h.SetNumberOfRecs(static_cast<int32_t>(copied));",
     "h.SetNumberOfRecs(static_cast<int32_t>(copied + 1));"),
    ("purge-skips-commit-flush", "purge", "src/filer_purge.cpp",
     "if (rep.Flush() != Status::Ok) return fail();", "if (false) return fail();"),
    ("journal-checksum-not-checked", "recovery", "src/purge_journal.cpp",
     "if (format::GetU32(b.data() + b.size() - 4) != Checksum(b)) return false;",
     "if (false) return false;"),
    ("journal-prepared-finished-as-committed", "recovery", "src/purge_journal.cpp",
     "if (whole && state == 'C') {", "if (whole) {"),
    ("journal-foreign-temporary-accepted", "recovery", "src/purge_journal.cpp",
     "if (!IsTempOf(plan->TempDb, plan->Db)) return false;", "if (false) return false;"),
    # the undo log
    ("undo-not-cut-back", "undo", "src/file.cpp",
     "if (f.IsOpen() && (it->Extended || f.Length != it->Len)) {", "if (false) {"),
    ("undo-old-bytes-not-written", "undo", "src/file.cpp",
     "if (!f.IsOpen() || platform::WriteAt(f.H, it->Off, Saved.data() + it->At, it->Size) != 0) {",
     "if (!f.IsOpen()) {"),
    ("failed-call-keeps-positions", "undo", "src/index.cpp",
     "  std::memcpy(CurrentOffset, s.Current, sizeof CurrentOffset);\n", "\n"),
    ("failed-call-keeps-header", "undo", "src/filer.cpp",
     "  Header = s.Header;\n  RefreshName();\n", "  RefreshName();\n"),
    # the in-memory lists
    ("lists-kept-after-a-failed-write", "lists", "src/list_cache.cpp",
     "S->HaveProof && !ix.IdxFile.WriteFailed &&", "S->HaveProof &&"),
    ("lists-not-told-of-insertion", "lists", "src/index.cpp",
     "    Cache->NoteInsert(i, keys[i].View(), plans[i].At, DBOffset, plans[i].T, after);\n",
     "\n"),
    ("definitions-at-close-forgotten", "lists", "src/index.cpp",
     "if (Depth > 0) DirtySegments |= 1u << (INum * kSegmentCount + Entry);", "(void)0;"),
    # the locks
    ("lock-shared-not-exclusive", "locks", "src/platform/platform_posix.cpp",
     "int Lock(Handle h) { return Flock(h, LOCK_EX); }",
     "int Lock(Handle h) { return Flock(h, LOCK_SH); }"),
    ("held-files-not-locked", "locks", "src/filer.cpp",
     "if (pf::Lock(DbFile.H) == 0) {", "if (true) {"),
    ("replaced-file-not-reopened", "locks", "src/file.cpp",
     "    if (id.Links == 0) {  // replaced or removed while we waited for the lock\n",
     "    if (false) {  // replaced or removed while we waited for the lock\n"),
]


# Faults that change no behaviour of today's engine, so that no test can see
# them; they stay in the list so that a change of design that makes them
# matter shows up as a miss to look at.
EQUIVALENT = {
    # name: why no test can see it (none today: the three found on the
    # engine before the open and the held-file calls were reworked are
    # caught now)
}


def run(cmd, cwd, timeout=None, log=None):
    return subprocess.run(cmd, cwd=cwd, stdout=log or subprocess.DEVNULL,
                          stderr=subprocess.STDOUT, timeout=timeout).returncode


def copy_tree(dest):
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                           stdout=subprocess.PIPE).stdout.decode().split("\0")
    for f in files:
        if not f or not os.path.isfile(os.path.join(ROOT, f)):
            continue
        os.makedirs(os.path.dirname(os.path.join(dest, f)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, f), os.path.join(dest, f))


class Worker:
    def __init__(self, base, n):
        self.src = os.path.join(base, "w%d" % n)
        self.build = os.path.join(self.src, "build")
        copy_tree(self.src)
        rc = run(["cmake", "-S", ".", "-B", "build", "-G", "Ninja",
                  "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DMERIX_SANITIZE=OFF"], self.src)
        if rc != 0 or run(["cmake", "--build", "build", "-j4"], self.src) != 0:
            raise RuntimeError("the unchanged tree does not build in " + self.src)

    def test(self, mutant):
        name, area, path, text, repl = mutant
        full = os.path.join(self.src, path)
        with open(full) as f:
            original = f.read()
        if original.count(text) != 1:
            return (name, area, "not applied (text found %d times)" % original.count(text), 0.0)
        start = time.time()
        try:
            with open(full, "w") as f:
                f.write(original.replace(text, repl))
            if run(["cmake", "--build", "build", "-j4"], self.src) != 0:
                result = "caught (does not build)"
            else:
                try:
                    rc = run(["ctest", "--test-dir", "build", "-j4", "--timeout", "300",
                              "--stop-on-failure"], self.src, timeout=1800)
                    result = "caught" if rc != 0 else (
                        "missed (equivalent)" if name in EQUIVALENT else "MISSED")
                except subprocess.TimeoutExpired:
                    result = "caught (hung)"
        finally:
            with open(full, "w") as f:
                f.write(original)
            os.utime(full)
        return (name, area, result, time.time() - start)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-j", type=int, default=3, help="builds at once (default 3)")
    ap.add_argument("-k", default="", help="only faults whose name or area contains this")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    chosen = [m for m in MUTANTS if args.k in m[0] or args.k in m[1]]
    if args.list:
        for m in chosen:
            print("%-45s %-10s %s" % (m[0], m[1], m[2]))
        return 0
    base = tempfile.mkdtemp(prefix="merix-mutants-")
    try:
        n = max(1, min(args.j, len(chosen)))
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            workers = list(pool.map(lambda i: Worker(base, i), range(n)))
        results = []
        queue = list(chosen)

        def drain(w):
            out = []
            while True:
                try:
                    m = queue.pop(0)  # one pop at a time under the interpreter lock
                except IndexError:
                    return out
                out.append(w.test(m))
                print("%-45s %-10s %-30s %5.0f s" % out[-1], flush=True)

        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            for part in pool.map(drain, workers):
                results += part
    finally:
        shutil.rmtree(base, ignore_errors=True)
    applied = [r for r in results if not r[2].startswith("not applied")]
    missed = [r for r in applied if r[2] == "MISSED"]
    same = [r for r in applied if r[2] == "missed (equivalent)"]
    print("\n%d faults applied, %d caught, %d missed%s, %d equivalent (no behaviour changes)" %
          (len(applied), len(applied) - len(missed) - len(same), len(missed),
           (": " + ", ".join(r[0] for r in missed)) if missed else "", len(same)))
    for r in same:
        print("  %s: %s" % (r[0], EQUIVALENT[r[0]]))
    return 1 if missed or len(applied) != len(chosen) else 0


if __name__ == "__main__":
    sys.exit(main())
