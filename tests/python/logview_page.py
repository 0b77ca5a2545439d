"""Reads a log-view page (ours, or the DOM a browser dumped) into a small tree, and finds the parts
the page shows: the run's figures, each test with its sections, results, notes and log text."""
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Node:
    def __init__(self, tag, attrs, parent=None):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self):
        for c in self.children:
            if isinstance(c, Node):
                yield c
                yield from c.walk()

    def find_all(self, cls=None, tag=None, id=None):
        return [n for n in self.walk() if (cls is None or cls in n.classes()) and (tag is None or n.tag == tag)
                and (id is None or n.attrs.get("id") == id)]

    def find(self, **kw):
        found = self.find_all(**kw)
        return found[0] if found else None


class _Builder(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = self.cur = Node("#document", {})

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.cur)
        self.cur.children.append(node)
        if tag not in VOID:
            self.cur = node

    def handle_endtag(self, tag):
        n = self.cur
        while n is not self.root and n.tag != tag:
            n = n.parent
        if n is not self.root:
            self.cur = n.parent

    def handle_data(self, data):
        self.cur.children.append(data)


def parse(text):
    b = _Builder()
    b.feed(text)
    b.close()
    return b.root


def _pre_text(node):
    # HTML drops the line feed right after <pre> (the template writes one); this parser keeps it.
    text = node.text()
    return text[1:] if text.startswith("\n") else text


def sections_of(test):
    """(name, result, note or None, log text) of each section of a test block, in page order."""
    out = []
    for s in test.find_all(cls="section", tag="div"):
        note = s.find(cls="note")
        out.append((s.find(cls="section-name").text(), s.find(cls="result").text(),
                    note.text() if note else None, _pre_text(s.find(tag="pre"))))
    return out


def entries_of(page):
    """{display name: test block} of every test entry on the page."""
    return {t.find(cls="test-name").text(): t for t in page.find_all(cls="test", tag="div")}


def figures(page):
    return {k: page.find(id=k).text() for k in ("overall-result", "total-pass", "total-fail", "run-time",
                                                   "run-date", "end-time")}


def capturing_environment(seen):
    """A template environment whose template keeps the variables it is rendered with (appended to
    `seen`) and writes "page": what a test puts in place of `jinja2.Environment` to read the page's
    dictionary without the template engine."""
    import jinja2

    class Template:
        def generate(self, **variables):
            seen.append(variables)
            yield "page"

    class Environment(jinja2.Environment):
        def get_template(self, name, *a, **k):
            assert name == "log_view_template.html" and self.autoescape is True
            return Template()

    return Environment
