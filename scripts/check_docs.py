#!/usr/bin/env python3
"""Checks the project's documents: every relative link of README.md and docs/*.md points at a
file that exists and, with a #fragment, at a heading of that file; the manual page renders
without a warning (when `man` is installed).

    scripts/check_docs.py [ROOT]

Prints one line per fault and exits 1 when there is any.
"""
import pathlib
import re
import shutil
import subprocess
import sys
import urllib.parse

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(text):
    """The lines outside fenced and indented code blocks, with code spans blanked out."""
    in_fence = False
    prev_blank = True
    in_indented = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        blank = not line.strip()
        if line.startswith("    ") and (prev_blank or in_indented) and not line.lstrip().startswith(("-", "*", "|")):
            in_indented = True
            prev_blank = blank
            continue
        if not blank:
            in_indented = False
        prev_blank = blank
        yield number, re.sub(r"`[^`]*`", lambda m: " " * len(m.group(0)), line)


def slug(title):
    """The anchor a heading gets on the usual Markdown hosts."""
    title = re.sub(r"`([^`]*)`", r"\1", title)
    title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", title)
    s = title.strip().lower()
    s = "".join(c for c in s if c.isalnum() or c in " -_")
    return s.replace(" ", "-")


def anchors(path):
    seen = {}
    out = set()
    for _, line in prose_lines(path.read_text(encoding="utf-8")):
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else f"{base}-{n}")
    return out


def check_links(root):
    faults = []
    docs = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    for doc in docs:
        if not doc.is_file():
            continue
        for number, line in prose_lines(doc.read_text(encoding="utf-8")):
            for m in LINK.finditer(line):
                target = m.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                    continue  # a web address or mail link: not checked here
                path_part, _, fragment = target.partition("#")
                where = f"{doc.relative_to(root)}:{number}: {target}"
                dest = (doc.parent / urllib.parse.unquote(path_part)).resolve() if path_part else doc
                if not dest.exists():
                    faults.append(f"{where}: no such file")
                    continue
                try:
                    dest.relative_to(root)
                except ValueError:
                    faults.append(f"{where}: outside the project")
                    continue
                if fragment:
                    if dest.suffix != ".md" or dest.is_dir():
                        faults.append(f"{where}: a heading link into a file that is not Markdown")
                    elif urllib.parse.unquote(fragment) not in anchors(dest):
                        faults.append(f"{where}: no heading '{fragment}' in {dest.name}")
    return faults


def check_man_page(root):
    page = root / "packaging" / "zemtally-agent.1"
    if not shutil.which("man"):
        print("man not installed: manual page not checked")
        return []
    run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(page)],
                         env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"},
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    faults = [f"{page.relative_to(root)}: {l}" for l in run.stderr.splitlines() if l.strip()]
    if run.returncode != 0 and not faults:
        faults.append(f"{page.relative_to(root)}: man ended with status {run.returncode}")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    faults = check_links(root) + check_man_page(root)
    for f in faults:
        print(f)
    if faults:
        return 1
    print("documents: links and manual page ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
