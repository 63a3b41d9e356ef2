"""The README's main job prints what the README shows: the demo on data/demo.pcap, run with this
build, against the README's output block, up to the counters, with how many sets each
connection got: what is programmed follows from the packets alone, not from timing. Sanitizer
builds skip the comparison; they run the daemon in the other end-to-end tests."""

import os
import subprocess
import sys

source = os.environ["KIV_SOURCE_DIR"]
build = os.environ["KIV_BINARY_DIR"]

if os.environ.get("KIV_SANITIZE"):
    print("readme demo: skipped in a sanitizer build")
    sys.exit(0)

readme = open(os.path.join(source, "README.md")).read()
blocks = [b for b in readme.split("```") if "kiv-lumo on data/demo.pcap" in b]
if not blocks:
    sys.exit("README.md has no block with the demo's output")
expected = blocks[0].strip("\n").splitlines()

run = subprocess.run([sys.executable, os.path.join(source, "scripts", "demo.py"), build],
                     capture_output=True, text=True, timeout=300)
if run.returncode != 0:
    sys.exit("demo.py exited %d:\n%s" % (run.returncode, run.stderr[-4000:]))
got = run.stdout.strip("\n").splitlines()


def stable(lines):
    out = []
    for line in lines:
        if line.startswith("Counters from get/stats"):
            break
        out.append(line.rstrip())
    return out


expected = stable(expected)
got = stable(got)
if got != expected:
    import difflib
    sys.exit("demo output differs from README.md:\n" +
             "\n".join(difflib.unified_diff(expected, got, "README.md", "demo.py", lineterm="")))
print("readme demo: %d lines as in README.md" % len(got))
