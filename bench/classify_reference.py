#!/usr/bin/env python3
"""Reference for bench_classify: the same title inference and classification written
plainly in Python with its own regular expressions, timed on the same titles.

Input (file named by argv[1]): the rules, then the titles, as lines
    R <key> <needle>          one needle of a rule list (tab-separated)
    T <app> <title>           one title (tab-separated)
Output: "titles_per_second <n>", then one line "<url>\t<category>" per title.
"""
import re
import sys
import time

BROWSERS = ("chrome", "chromium", "firefox", "msedge", "edge", "brave", "opera",
            "vivaldi", "safari", "arc", "zen")
SEPARATORS = (" - ", " \u2014 ", " | ", " \u00b7 ", " \u2022 ")
URL_RE = re.compile(r"https?://[^\s<>\"']+", re.IGNORECASE)
LABEL = r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?"
CTX = "\\s\\|\\-\u2013\u2014\u2022\u00b7"
DOMAIN_RE = re.compile("(?:^|[" + CTX + "])((?:www\\.)?" + LABEL + "(?:\\." + LABEL + ")+)(?:$|["
                       + CTX + "/:])", re.IGNORECASE)
HOST_CHARS = set("abcdefghijklmnopqrstuvwxyz0123456789.-")
SCHEME_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")


def is_browser(app):
    a = app.lower()
    return any(f in a for f in BROWSERS)


def looks_like_host(t):
    t = t.strip().lower()
    if " " in t or len(t) < 3 or len(t) > 120 or "." not in t:
        return False
    return all(c in HOST_CHARS for c in t)


def extract_url(app, title):
    t = title.strip()
    if not t:
        return ""
    m = URL_RE.search(t)
    if m:
        return m.group(0).rstrip(".,);]")
    if "." in t or is_browser(app):
        for sep in SEPARATORS:
            if sep in t:
                cand = t.rsplit(sep, 1)[1].strip()
                if looks_like_host(cand):
                    return cand.lower()
        m = DOMAIN_RE.search(" " + t + " ")
        if m:
            return m.group(1).lower()
    return ""


def url_host(s):
    scheme, colon, rest = s.partition(":")
    if not colon or not scheme or not scheme[0].isascii() or not scheme[0].isalpha():
        return ""
    if any(c not in SCHEME_CHARS for c in scheme) or not rest.startswith("//"):
        return ""
    auth = re.split(r"[/?#]", rest[2:], maxsplit=1)[0]
    depth = 0
    for c in auth:
        if c == "[":
            if depth:
                return ""
            depth = 1
        elif c == "]":
            if not depth:
                return ""
            depth = 0
    if depth:
        return ""
    host = auth.rpartition("@")[2]
    host = host[1:host.index("]")] if host.startswith("[") else host.partition(":")[0]
    return host.lower()


def extract_domain(s):
    t = s.strip()
    if not t:
        return ""
    host = url_host(t) if "://" in t else t.lower()
    return host[4:] if host.startswith("www.") else host


def domain_matches(domain, needles):
    d = domain.lower().lstrip(".")
    if not d:
        return False
    for n in needles:
        n = n.strip().lower().lstrip(".")
        if n and n in d:
            return True
    return False


def categorize(rules, app, title, url):
    raw = url.strip() or extract_url(app, title)
    domain = extract_domain(raw)
    if domain:
        if domain_matches(domain, rules.get("sites_unproductive", ())):
            return "unproductive"
        if domain_matches(domain, rules.get("sites_productive", ())):
            return "productive"
    hay = (app + " " + title).lower()
    for cat in ("unproductive", "productive"):
        for n in rules.get(cat, ()):
            n = n.strip().lower()
            if n and n in hay:
                return cat
    return "neutral"


def main():
    rules, titles = {}, []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if not line:
                continue
            kind, a, b = line.split("\t", 2)
            if kind == "R":
                rules.setdefault(a, []).append(b)
            else:
                titles.append((a, b))
    min_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    n, start = 0, time.perf_counter()
    while True:
        for app, title in titles:
            url = extract_url(app, title)
            categorize(rules, app, title, url)
        n += len(titles)
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            break
    print("titles_per_second %.1f" % (n / elapsed))
    for app, title in titles:
        url = extract_url(app, title)
        print(url + "\t" + categorize(rules, app, title, url))


if __name__ == "__main__":
    main()
