#!/usr/bin/python3
"""The tone editor in headless Chromium: the page's contract, its renders
against the reference renders, and its sound through the audio worklet.

The page is served from a folder two levels down on a local server, as any
static server would. Expected values are worked out here from the register
map and the file layouts, and, where a native build of the programs is at
hand (QUARVOX_NATIVE, or build/release or build/dev of this tree), checked
against those programs too.

    page_test.py --page build/web --data tests/data --group contract|render|audio|song|formats
"""
import argparse
import base64
import functools
import http.server
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

ARGS = None
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# ---- what the page should show, from the documents --------------------------

MOD_FIELDS = ["TL", "FB", "AR", "DR", "SL", "RR", "KL", "ML", "AM", "PM", "EG", "KR", "WF"]
CAR_FIELDS = MOD_FIELDS[2:]
FIELD_NAMES = ["mod." + f for f in MOD_FIELDS] + ["car." + f for f in CAR_FIELDS]
LARGEST = {"TL": 63, "FB": 7, "AR": 15, "DR": 15, "SL": 15, "RR": 15, "KL": 3, "ML": 15,
           "AM": 1, "PM": 1, "EG": 1, "KR": 1, "WF": 1}


def random_tone(rng):
    return {name: rng.randint(0, LARGEST[name.split(".")[1]]) for name in FIELD_NAMES}


def pack(t):
    """The eight register bytes of a tone, from the register map."""
    def op(p):
        return t[p + "AM"] << 7 | t[p + "PM"] << 6 | t[p + "EG"] << 5 | t[p + "KR"] << 4 | t[p + "ML"]
    m, c = "mod.", "car."
    return [op(m), op(c), t[m + "KL"] << 6 | t[m + "TL"],
            t[c + "KL"] << 6 | t[c + "WF"] << 4 | t[m + "WF"] << 3 | t[m + "FB"],
            t[m + "AR"] << 4 | t[m + "DR"], t[c + "AR"] << 4 | t[c + "DR"],
            t[m + "SL"] << 4 | t[m + "RR"], t[c + "SL"] << 4 | t[c + "RR"]]


def register_list(regs):
    return " ".join("$%02x" % b for b in regs)


def tone_text(t):
    """The tone text layout: TL and FB two digits wide, the rest right-aligned."""
    line = lambda p, names: "".join(" %2d" % t[p + n] for n in names)
    return (";TL FB\n %02d %02d\n;AR DR SL RR KL ML AM PM EG KR WF\n%s\n%s\n"
            % (t["mod.TL"], t["mod.FB"], line("mod.", CAR_FIELDS), line("car.", CAR_FIELDS)))


def dac_code(o):
    code = o >> 3
    return code + 1 if code >= 0 else code


def mix_sample(o):
    """Six times the whole chip's MO + RO while channel 0 alone sounds with output O:
    MO = D + 8 + 9 and RO = 9 + 8 + (the sign code of O >> 3), the other channels silent."""
    return 6 * (dac_code(o) + (1 if o >> 3 >= 0 else -1) + 34)


def wav_file(values):
    """The WAV quarvox-render writes at the chip's rate for raw values (MO + RO)."""
    data = struct.pack("<%dh" % len(values), *[6 * v for v in values])
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 49716, 2 * 49716, 2, 16) +
            b"data" + struct.pack("<I", len(data)) + data)


def reference_cases():
    cases = []
    with open(os.path.join(ARGS.data, "render-reference", "cases.txt")) as f:
        for line in f:
            words = line.split("#")[0].split()
            if len(words) == 7:
                name, tone, fnum, block, vol, on, off = words
                cases.append((name, " ".join(tone[i:i + 2] for i in range(0, 16, 2)),
                              int(fnum), int(block), int(vol), int(on), int(off)))
    return cases


def native(program):
    """A native program of this tree, or None."""
    places = [os.environ.get("QUARVOX_NATIVE", "")] + [
        os.path.join(SOURCE, "build", b) for b in ("release", "dev")]
    for place in places:
        path = os.path.join(place, program) if place else ""
        if path and os.access(path, os.X_OK):
            return path
    return None


def run_quarvox(quarvox, text):
    """quarvox on a tone file; it takes a name that starts with '/' for an option."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "tone.txt"), "w") as f:
            f.write(text)
        return subprocess.run([quarvox, "tone.txt"], cwd=folder, capture_output=True, text=True)


def render_wav_natively(render, args):
    """quarvox-render's WAV at the chip's rate, written to a file (a pipe gets no sizes)."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "out.wav")
        subprocess.run([render] + args + ["--rate", "native", "-o", out], check=True)
        with open(out, "rb") as f:
            return f.read()


# ---- the browser and the server ---------------------------------------------

class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {".html": "text/html", ".js": "text/javascript", ".css": "text/css",
                      ".wasm": "application/wasm", "": "application/octet-stream"}

    def log_message(self, *args):
        pass


FAKE_MIDI = """
window.__midiInputs = [];
navigator.requestMIDIAccess = () => {
  const input = { onmidimessage: null, id: 'fake', name: 'fake keyboard' };
  window.__midiInputs.push(input);
  window.__midi = (bytes) => input.onmidimessage &&
      input.onmidimessage({ data: new Uint8Array(bytes), target: input });
  return Promise.resolve({ inputs: new Map([['fake', input]]), outputs: new Map(),
                           onstatechange: null, sysexEnabled: false });
};
"""


class Page(unittest.TestCase):
    """One browser and one server for a group of tests."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quarvox-page-")
        os.makedirs(os.path.join(cls.root, "some", "folder"))
        cls.folder = os.path.join(cls.root, "some", "folder", "editor")
        shutil.copytree(ARGS.page, cls.folder)
        handler = functools.partial(Handler, directory=cls.root)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.origin = "http://127.0.0.1:%d" % cls.server.server_address[1]
        cls.url = cls.origin + "/some/folder/editor/index.html"

        options = Options()
        for arg in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                    "--window-size=1200,900",
                    "--user-data-dir=" + os.path.join(cls.root, "profile")]:
            options.add_argument(arg)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root without it
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
        cls.driver = webdriver.Chrome(service=service, options=options)
        cls.driver.set_script_timeout(120)
        cls.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FAKE_MIDI})

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.shutdown()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.open()

    def tearDown(self):
        self.assert_clean_console()

    def open(self, hash_part=""):
        self.driver.get("about:blank")
        self.driver.get(self.url + hash_part)
        self.wait_for("return !!window.quarvox")

    def wait_for(self, script, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            value = self.driver.execute_script(script)
            if value:
                return value
            time.sleep(0.02)
        self.fail("timed out waiting for: " + script)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def call(self, expression, *args):
        """Runs an expression that may return a promise; returns its value."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.resolve().then(() => (%s)).then((v) => done({ ok: v }),"
            " (e) => done({ error: String(e && e.message || e) }));" % expression, *args)

    def assert_clean_console(self):
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [], "console errors")
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                url = message["params"]["request"]["url"]
                # The browser's own pages (chrome:, about:) aside, every load is the page's.
                if url.startswith(("http:", "https:", "ws:", "wss:", "ftp:")):
                    self.assertTrue(url.startswith(self.origin + "/"), "a request off the page: " + url)

    def field(self, name):
        return self.driver.find_element(By.CSS_SELECTOR, '[data-field="%s"]' % name)

    def bytes_shown(self):
        return self.driver.find_element(By.CSS_SELECTOR, '[data-out="bytes"]').text.strip()

    def set_field(self, name, value):
        """As a user's edit: the input's value, then its events."""
        self.js("""const input = arguments[0];
                   if (input.type === 'checkbox') input.checked = arguments[1] === 1;
                   else input.value = String(arguments[1]);
                   input.dispatchEvent(new Event('input', { bubbles: true }));
                   input.dispatchEvent(new Event('change', { bubbles: true }));""",
                self.field(name), value)

    def render(self, opts):
        """window.quarvox.render's values as a list, or raises with its message."""
        result = self.call("Array.from(window.quarvox.render(arguments[0]))", opts)
        if "error" in result:
            raise ValueError(result["error"])
        return result["ok"]

    def render_wav(self, opts):
        result = self.call("(() => { const b = window.quarvox.render(arguments[0]);"
                           " let s = ''; for (const x of b) s += String.fromCharCode(x);"
                           " return btoa(s); })()", dict(opts, format="wav"))
        self.assertIn("ok", result, result.get("error"))
        return base64.b64decode(result["ok"])

    def capture_downloads(self):
        self.js("""window.__saved = [];
                   const make = URL.createObjectURL;
                   URL.createObjectURL = (blob) => { window.__saved.push(blob); return make(blob); };""")

    def saved(self, index):
        result = self.call("window.__saved[arguments[0]].arrayBuffer().then((b) => {"
                           " let s = ''; for (const x of new Uint8Array(b)) s += String.fromCharCode(x);"
                           " return btoa(s); })", index)
        return base64.b64decode(result["ok"])


# ---- the contract ------------------------------------------------------------

class Contract(Page):

    def test_one_input_per_field_with_its_range(self):
        found = self.js("""return [...document.querySelectorAll('[data-field]')].map((e) => ({
            name: e.dataset.field, tag: e.tagName, type: e.type, min: e.getAttribute('min'),
            max: e.getAttribute('max'), step: e.getAttribute('step') }));""")
        # The 24 fields, and the keys' instrument.
        self.assertEqual(sorted(f["name"] for f in found if "." in f["name"]), sorted(FIELD_NAMES))
        self.assertEqual([f["tag"] for f in found if f["name"] == "instrument"], ["SELECT"])
        for f in (f for f in found if "." in f["name"]):
            largest = LARGEST[f["name"].split(".")[1]]
            self.assertEqual(f["tag"], "INPUT", f)
            if f["type"] == "checkbox":
                self.assertEqual(largest, 1, f)
            else:
                self.assertIn(f["type"], ("range", "number"), f)
                self.assertEqual((f["min"], f["max"]), ("0", str(largest)), f)
                self.assertIn(f["step"], (None, "1"), f)

    def test_edits_give_the_register_bytes_and_tone_text(self):
        rng = random.Random(2413)
        quarvox = native("quarvox")
        for _ in range(12):
            tone = random_tone(rng)
            for name in FIELD_NAMES:
                self.set_field(name, tone[name])
            expected = register_list(pack(tone))
            self.assertEqual(self.bytes_shown(), expected)
            self.assertEqual(self.js("return window.quarvox.getBytes()"), expected)
            self.assertEqual(self.js("return window.quarvox.getTone()"), tone_text(tone))
            # The link may trail a fast run of edits by a moment.
            self.wait_for("return location.hash === %r"
                          % ("#r=" + "".join("%02x" % b for b in pack(tone))), 2)
            if quarvox:
                self.assertEqual(run_quarvox(quarvox, tone_text(tone)).stdout.rstrip(), expected)

    def test_set_tone_reads_as_the_tone_reader_does(self):
        piano = open(os.path.join(SOURCE, "examples", "piano.txt"), encoding="latin-1").read()
        cases = [  # (text, bytes) the reader's rules: separators, CR LF, NUL, 0x1A, BOM
            (piano, "$61 $32 $60 $15 $f0 $c3 $47 $25"),
            (piano.replace("\n", "\r\n"), "$61 $32 $60 $15 $f0 $c3 $47 $25"),
            ("\ufeff" + piano.replace("\n", "\r\n"), "$61 $32 $60 $15 $f0 $c3 $47 $25"),
            ("1,2;c\n3\x004 5 6 1 8 1 0 1\t0 1 0 1 2 3 3 5 0 1 0 1 0\x1a99",
             register_list(pack(dict(zip(FIELD_NAMES, [1, 2, 3, 4, 5, 6, 1, 8, 1, 0, 1, 0, 1,
                                                       0, 1, 2, 3, 3, 5, 0, 1, 0, 1, 0]))))),
        ]
        for text, expected in cases:
            result = self.js("return window.quarvox.setTone(arguments[0])", text)
            self.assertTrue(result["ok"], result)
            self.assertEqual(result["bytes"].rstrip(), expected)
            self.assertEqual(self.bytes_shown(), expected)

    def test_bad_tone_shows_the_report_and_changes_nothing(self):
        before = self.bytes_shown()
        bad = ";TL FB\n 28 07\n 15 02 99"
        result = self.js("return window.quarvox.setTone(arguments[0])", bad)
        self.assertFalse(result["ok"])
        report = (";TL FB\n 28 07\n;AR DR SL RR KL ML AM PM EG KR WF\n"
                  " 15  2 99 -1 -1 -1 -1 -1 -1 -1 -1\n -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n")
        self.assertEqual(result["report"], report)
        self.assertIn("SL", result["message"])
        error = self.driver.find_element(By.CSS_SELECTOR, '[data-out="error"]')
        self.assertTrue(error.is_displayed())
        shown = self.js("return arguments[0].textContent", error)
        self.assertTrue(shown.startswith("Error.\n"), shown)
        self.assertIn(report, shown)
        self.assertEqual(self.bytes_shown(), before)
        quarvox = native("quarvox")
        if quarvox:
            run = run_quarvox(quarvox, bad)
            self.assertEqual((run.stdout, run.stderr), (report, "Error.\n"))
        # A good tone hides it again.
        self.assertTrue(self.js("return window.quarvox.setBytes('71 61 1E 17 D0 78 00 17')")["ok"])
        self.assertFalse(error.is_displayed() and error.text.strip())

    def test_set_bytes_takes_every_form_of_the_decoder(self):
        expected = "$71 $61 $1e $17 $d0 $78 $00 $17"
        forms = ["$71 $61 $1e $17 $d0 $78 $00 $17", "71 61 1E 17 D0 78 00 17",
                 "0x71, 0x61, 0x1e, 0x17, 0xd0, 0x78, 0x00, 0x17",
                 "; a comment\n71,61,1e,17\nd0,78,00,17\n", " 71611E17D0780017 ",
                 "71611e17d0780017\n",
                 "".join("y$9010,$%02xy$9030,$%s\n" % (i, b)
                         for i, b in reversed(list(enumerate("71 61 1e 17 d0 78 00 17".split()))))]
        for text in forms:
            result = self.js("return window.quarvox.setBytes(arguments[0])", text)
            self.assertTrue(result["ok"], (text, result))
            self.assertEqual(self.bytes_shown(), expected, text)
        # Bit 5 of $03 has no field: the tone drops it.
        self.assertTrue(self.js("return window.quarvox.setBytes('00 00 00 20 00 00 00 00')")["ok"])
        self.assertEqual(self.js("return window.quarvox.getBytes()"), "$00 $00 $00 $00 $00 $00 $00 $00")
        for bad in ["71 61 1E 17 D0 78 00", "71 61 1E 17 D0 78 00 17 18", "zz", "",
                    "71611e17d078001", "71611e17d07800171"]:
            result = self.js("return window.quarvox.setBytes(arguments[0])", bad)
            self.assertFalse(result["ok"], bad)
            self.assertEqual(self.bytes_shown(), "$00 $00 $00 $00 $00 $00 $00 $00")

    def test_get_tone_is_the_decoder_output(self):
        decode = native("quarvox-decode")
        rng = random.Random(7)
        for _ in range(5):
            regs = [rng.randint(0, 255) & (0xDF if i == 3 else 0xFF) for i in range(8)]
            text = " ".join("%02x" % b for b in regs)
            self.assertTrue(self.js("return window.quarvox.setBytes(arguments[0])", text)["ok"])
            tone = self.js("return window.quarvox.getTone()")
            self.assertEqual(self.js("return window.quarvox.setTone(arguments[0])", tone)["bytes"],
                             register_list(regs))
            if decode:
                out = subprocess.run([decode], input=text, capture_output=True, text=True).stdout
                self.assertEqual(tone, out)

    def test_paste_and_file_import(self):
        paste = self.driver.find_element(By.CSS_SELECTOR, '[data-in="tone-text"]')
        importer = self.driver.find_element(By.CSS_SELECTOR, '[data-action="import-text"]')
        error = self.driver.find_element(By.CSS_SELECTOR, '[data-out="error"]')
        # Register bytes are read when the text is no tone file.
        paste.clear()
        paste.send_keys("$13 $01 $99 $00 $f2 $c4 $11 $23")
        importer.click()
        self.assertEqual(self.bytes_shown(), "$13 $01 $99 $00 $f2 $c4 $11 $23")
        # Neither: the tone reader's report, and the tone stays.
        paste.clear()
        paste.send_keys("32 5 15 0 4 x")
        importer.click()
        self.assertTrue(error.is_displayed())
        self.assertIn("Error.", error.text)
        self.assertIn(" 32 05", error.text)
        self.assertEqual(self.bytes_shown(), "$13 $01 $99 $00 $f2 $c4 $11 $23")
        # A file: the bundled example.
        chooser = self.driver.find_element(By.CSS_SELECTOR, 'input[type="file"][data-in="tone-file"]')
        bell = register_list(pack(dict(zip(FIELD_NAMES, [
            30, 2, 15, 4, 8, 3, 1, 7, 0, 0, 0, 1, 0, 14, 2, 5, 3, 1, 1, 0, 0, 0, 1, 0]))))
        chooser.send_keys(os.path.join(SOURCE, "examples", "bell.txt"))
        self.wait_for("return document.querySelector('[data-out=\"bytes\"]').textContent.trim()"
                      " === %r" % bell)
        self.assertFalse(error.is_displayed())

    def test_the_link(self):
        self.open("#r=13019900F2C41123")
        self.assertEqual(self.bytes_shown(), "$13 $01 $99 $00 $f2 $c4 $11 $23")
        length = self.js("return history.length")
        for value in (10, 11, 12):
            self.set_field("mod.TL", value)
        self.assertEqual(self.js("return history.length"), length)
        self.assertEqual(self.js("return location.hash"), "#r=13018c00f2c41123")
        # Opened again from the link: the same tone.
        self.open("#r=13018c00f2c41123")
        self.assertEqual(self.bytes_shown(), "$13 $01 $8c $00 $f2 $c4 $11 $23")
        # A link the page cannot read opens the default tone, and says so.
        error = self.driver.find_element(By.CSS_SELECTOR, '[data-out="error"]')
        for broken in ("#r=1234", "#r=zz019900f2c41123", "#x=13019900f2c41123"):
            self.open(broken)
            self.assertEqual(self.bytes_shown(), "$61 $32 $60 $15 $f0 $c3 $47 $25")
            error = self.driver.find_element(By.CSS_SELECTOR, '[data-out="error"]')
            self.assertTrue(error.is_displayed(), broken)
            self.assertIn("The link holds no tone", error.text)
        # In a tab on the page already, only the hash changes: the tone follows;
        # a hash without a tone keeps the one shown, and says so.
        self.open("#r=13019900F2C41123")
        self.js("location.hash = '#r=2121200000f00707'")
        self.wait_for("return document.querySelector('[data-out=\"bytes\"]').textContent"
                      ".trim() === '$21 $21 $20 $00 $00 $f0 $07 $07'")
        error = self.driver.find_element(By.CSS_SELECTOR, '[data-out="error"]')
        self.assertFalse(error.is_displayed())
        self.js("location.hash = '#r=12'")
        self.wait_for("return !document.querySelector('[data-out=\"error\"]').hidden")
        self.assertEqual(self.bytes_shown(), "$21 $21 $20 $00 $00 $f0 $07 $07")
        # The link can be copied.
        self.driver.find_element(By.CSS_SELECTOR, '[data-action="copy-link"]').click()
        self.wait_for("return document.getElementById('status').textContent.includes('link')")

    def test_labels_say_their_meaning_and_a_phone_can_read_the_page(self):
        label = self.js("return arguments[0].closest('label').textContent", self.field("car.AR"))
        self.assertIn("attack rate", label)
        self.assertIn("frequency multiple", self.js(
            "return arguments[0].closest('label').textContent", self.field("mod.ML")))
        self.driver.set_window_size(390, 900)
        try:
            self.js("window.quarvox.setTone('x' + 'y'.repeat(300))")
            # The picture at its own size (its smallest text 11 px), scrolled
            # sideways in its box rather than shrunk.
            self.wait_for("return !!document.querySelector('[data-out=\"plot\"] svg')")
            width = self.js("return document.querySelector('[data-out=\"plot\"] svg')"
                            ".getBoundingClientRect().width")
            self.assertGreaterEqual(width, 920)
            self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 390)
            # The error wraps inside the page.
            error = self.driver.find_element(By.CSS_SELECTOR, '[data-out="error"]')
            self.assertTrue(error.is_displayed())
            self.assertLessEqual(self.js("return arguments[0].scrollWidth - arguments[0].clientWidth",
                                         error), 0)
        finally:
            self.driver.set_window_size(1200, 900)

    def test_the_songs_transport_stays_in_view_and_touch_targets_are_large(self):
        self.call("window.quarvox.song.load(Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0)))",
                  base64.b64encode(song_log()).decode())
        self.js("document.querySelector('[data-song-tone=\"1\"]').click()")
        for width, height in [(1280, 800), (390, 844)]:
            with self.subTest(size=(width, height)):
                self.driver.set_window_size(width, height)
                try:
                    self.js("document.querySelector('[data-field=\"car.WF\"]').scrollIntoView({block: 'center'})")
                    for action in ["song-play", "song-pause"]:
                        seen = self.js("""const e = document.querySelector(arguments[0]);
                            const r = e.getBoundingClientRect();
                            return r.bottom <= innerHeight && r.top >= 0 &&
                                   document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === e;""",
                                       '[data-action="%s"]' % action)
                        self.assertTrue(seen, action)
                    self.assertIn("editing tone 1", self.js("return document.querySelector('[data-out=\"song-picked\"]').textContent"))
                    small = self.js("""return [...document.querySelectorAll('input[type=checkbox], button')]
                        .filter((e) => e.offsetParent !== null)
                        .map((e) => e.getBoundingClientRect())
                        .filter((r) => r.width < 23.5 || r.height < 23.5).length""")
                    self.assertEqual(small, 0)
                finally:
                    self.driver.set_window_size(1200, 900)
        # A field's step buttons move it one step.
        self.js("window.quarvox.setBytes('00 00 00 00 00 00 00 00')")
        self.js("document.querySelector('[data-step=\"mod.TL+\"]').click()")
        self.js("document.querySelector('[data-step=\"mod.TL+\"]').click()")
        self.js("document.querySelector('[data-step=\"mod.TL-\"]').click()")
        self.assertEqual(self.bytes_shown(), "$00 $00 $01 $00 $00 $00 $00 $00")

    def test_exports(self):
        self.js("window.quarvox.setBytes('21 21 18 00 f0 f0 07 07')")
        self.capture_downloads()
        self.driver.find_element(By.CSS_SELECTOR, '[data-action="export-text"]').click()
        self.driver.find_element(By.CSS_SELECTOR, '[data-action="export-bytes"]').click()
        for id_, value in (("set-note", "60"), ("set-length", "300smp"), ("set-release", "100smp"),
                           ("set-volume", "3")):
            box = self.driver.find_element(By.ID, id_)
            box.clear()
            box.send_keys(value)
        self.driver.find_element(By.CSS_SELECTOR, '[data-action="export-wav"]').click()
        self.wait_for("return window.__saved.length === 3")
        tone = dict(zip(FIELD_NAMES, [24, 0, 15, 0, 0, 7, 0, 1, 0, 0, 1, 0, 0,
                                      15, 0, 0, 7, 0, 1, 0, 0, 1, 0, 0]))
        self.assertEqual(self.saved(0).decode(), tone_text(tone))
        self.assertEqual(self.saved(1).decode(), "$21 $21 $18 $00 $f0 $f0 $07 $07 \n")
        wav = self.saved(2)
        values = self.render({"note": "60", "length": "300smp", "release": "100smp", "volume": 3})
        self.assertEqual(len(values), 400)
        self.assertEqual(wav, wav_file(values))
        render = native("quarvox-render")
        if render:
            self.assertEqual(wav, render_wav_natively(render, [
                "-r", "21 21 18 00 f0 f0 07 07", "-n", "60", "-l", "300smp", "--release", "100smp",
                "-v", "3"]))

    def test_picture_follows_the_tone(self):
        plot = self.driver.find_element(By.CSS_SELECTOR, '[data-out="plot"]')
        self.wait_for("return !!document.querySelector('[data-out=\"plot\"] svg')")
        size = plot.size
        self.assertGreaterEqual(size["width"], 200)
        self.assertGreaterEqual(size["height"], 100)
        first = self.js("return arguments[0].innerHTML", plot)
        self.assertIn("<svg", first)
        self.set_field("car.AR", 3)
        end = time.time() + 5
        while self.js("return arguments[0].innerHTML", plot) == first and time.time() < end:
            time.sleep(0.02)
        redrawn = self.js("return arguments[0].innerHTML", plot)
        self.assertIn("<svg", redrawn)
        self.assertNotEqual(redrawn, first)

    def test_an_edit_shows_at_once_however_long_the_render(self):
        # Ten minutes held: the picture takes its time in its worker, and the
        # page answers an edit within a frame.
        box = self.driver.find_element(By.ID, "set-length")
        box.clear()
        box.send_keys("600")
        self.wait_for("return !!document.querySelector('[data-out=\"plot\"] svg')")
        elapsed = self.call(
            "(async () => {"
            " const input = document.querySelector('[data-field=\"car.AR\"]');"
            " const t0 = performance.now();"
            " input.value = '4'; input.dispatchEvent(new Event('input', { bubbles: true }));"
            " await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
            " return performance.now() - t0; })()")
        self.assertIn("ok", elapsed, elapsed.get("error"))
        self.assertLess(elapsed["ok"], 50)
        self.assertEqual(self.bytes_shown().split()[5], "$43")  # $05: car.AR 4, DR 3
        # The picture follows once drawn.
        self.wait_for("return document.querySelector('[data-out=\"plot\"]').innerHTML"
                      ".includes('600.500 s')", 30)

    def test_keys_play_and_release(self):
        keys = self.js("return [...document.querySelectorAll('[data-note]')].map((k) => +k.dataset.note)")
        self.assertTrue(set(range(60, 73)) <= set(keys), keys)
        state = lambda: self.js("return window.quarvox.audio.state().held")
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.click()
        for letter, midi in zip("awsedftgyhujk", range(60, 73)):
            ActionChains(self.driver).key_down(letter).perform()
            self.assertEqual(state(), [midi], letter)
            ActionChains(self.driver).key_up(letter).perform()
            self.assertEqual(state(), [], letter)
        # Two held: both sound, each on a channel of its own.
        ActionChains(self.driver).key_down("a").key_down("d").perform()
        self.assertEqual(state(), [60, 64])
        ActionChains(self.driver).key_up("d").key_up("a").perform()
        self.assertEqual(state(), [])
        # Not while typing in a text field.
        self.driver.find_element(By.ID, "set-note").click()
        ActionChains(self.driver).key_down("a").perform()
        self.assertEqual(state(), [])
        ActionChains(self.driver).key_up("a").perform()
        # The on-screen key, held by the pointer.
        key = self.driver.find_element(By.CSS_SELECTOR, '[data-note="67"]')
        ActionChains(self.driver).move_to_element(key).click_and_hold().perform()
        self.assertEqual(state(), [67])
        ActionChains(self.driver).release().perform()
        self.assertEqual(state(), [])
        ActionChains(self.driver).move_to_element(key).click_and_hold().perform()
        heading = self.driver.find_element(By.TAG_NAME, "h1")
        ActionChains(self.driver).move_to_element(heading).perform()  # leaving the key
        self.assertEqual(state(), [])
        ActionChains(self.driver).release().perform()

    def test_midi_notes(self):
        self.wait_for("return !!window.__midi")
        state = lambda: self.js("return window.quarvox.audio.state().held")
        self.js("window.__midi([0x90, 62, 100])")
        self.assertEqual(state(), [62])
        self.js("window.__midi([0x93, 65, 1])")  # any channel
        self.assertEqual(state(), [62, 65])
        self.js("window.__midi([0x93, 65, 0])")  # velocity 0 releases
        self.assertEqual(state(), [62])
        self.js("window.__midi([0x8f, 62, 64])")
        self.assertEqual(state(), [])
        self.js("window.__midi([0xb0, 64, 127])")  # a controller: nothing
        self.assertEqual(state(), [])


# ---- renders ------------------------------------------------------------------

class Render(Page):

    def test_reference_renders_byte_for_byte(self):
        for name, tone, fnum, block, vol, on, off in reference_cases():
            with self.subTest(name):
                values = self.render({"registers": tone, "fnum": fnum, "block": block,
                                      "volume": vol, "length": "%dsmp" % on,
                                      "release": "%dsmp" % off, "format": "o"})
                with open(os.path.join(ARGS.data, "render-reference", name + ".raw"), "rb") as f:
                    raw = f.read()
                expected = list(struct.unpack("<%dh" % (len(raw) // 2), raw))
                self.assertEqual(len(values), len(expected))
                self.assertTrue(values == expected, "%s differs" % name)

    def test_wav_is_the_native_render(self):
        opts = {"registers": "13 01 99 00 F2 C4 11 23", "note": "C4", "length": "2000smp",
                "release": "500smp", "sustain": True}
        wav = self.render_wav(opts)
        self.assertEqual(wav, wav_file(self.render(opts)))
        self.assertEqual(wav[:4], b"RIFF")
        self.assertEqual(len(wav), 44 + 2 * 2500)
        render = native("quarvox-render")
        if render:
            self.assertEqual(wav, render_wav_natively(render, [
                "-r", opts["registers"], "-n", "C4", "-l", "2000smp", "--release", "500smp",
                "--sustain"]))

    def test_options_as_quarvox_render_takes_them(self):
        render = native("quarvox-render")
        cases = [
            {"note": "A4,C#3,60", "length": "0.01", "release": "5ms"},
            {"note": "Bb2", "length": "250smp", "release": "silent"},
            {"fnum": 511, "block": 7, "length": "100smp", "release": "50smp", "volume": 15},
            {},
        ]
        for opts in cases:
            with self.subTest(opts=opts):
                values = self.render(opts)
                # 0.01 s is 497 samples, 5 ms 249; a later note starts 3 samples early.
                expected_length = {0: 746 + 2 * 749, 1: None, 2: 150, 3: 74574}[cases.index(opts)]
                if expected_length is not None:
                    self.assertEqual(len(values), expected_length)
                if render:
                    self.assertTrue(self.js("return window.quarvox.setBytes('61 32 60 15 f0 c3 47 25').ok"))
                    args = [render, "-r", "61 32 60 15 f0 c3 47 25", "--format", "raw", "-o", "-"]
                    flags = {"note": "-n", "fnum": "--fnum", "block": "--block", "length": "-l",
                             "release": "--release", "volume": "-v"}
                    for key, value in opts.items():
                        args += [flags[key], str(value)]
                    raw = subprocess.run(args, capture_output=True).stdout
                    self.assertEqual(values, list(struct.unpack("<%dh" % (len(raw) // 2), raw)))

    def test_chords_drums_and_rom_instruments_as_quarvox_render_plays_them(self):
        render = native("quarvox-render")
        cases = [
            {"note": "C4+E4+G4,D4+F4+A4", "length": "800smp", "release": "200smp"},
            {"note": "C4+bd,E4+sd+hh,G4+tom+tc", "length": "600smp", "release": "300smp",
             "volume": 3},
            {"note": "A4,C5", "instrument": 3, "length": "700smp", "release": "100smp",
             "sustain": True},
            {"note": "bd,sd", "length": "500smp", "release": "silent"},
        ]
        self.assertTrue(self.js("return window.quarvox.setBytes('61 32 60 15 f0 c3 47 25').ok"))
        for opts in cases:
            with self.subTest(opts=opts):
                values = self.render(opts)
                self.assertGreater(len(values), 0)
                self.assertTrue(any(v != 36 for v in values), "it sounds")
                if render:
                    args = [render, "-r", "61 32 60 15 f0 c3 47 25", "--format", "raw", "-o", "-"]
                    flags = {"note": "-n", "length": "-l", "release": "--release", "volume": "-v",
                             "instrument": "--instrument"}
                    for key, value in opts.items():
                        args += ["--sustain"] if key == "sustain" else [flags[key], str(value)]
                    raw = subprocess.run(args, capture_output=True).stdout
                    self.assertEqual(values, list(struct.unpack("<%dh" % (len(raw) // 2), raw)))
        with self.assertRaises(ValueError):
            self.render({"note": "C4+E4", "format": "o"})

    def test_refused_options_throw(self):
        for opts in [{"note": "H4"}, {"note": "G8"}, {"volume": 16}, {"fnum": 512, "block": 1},
                     {"fnum": 100, "block": 8}, {"fnum": 100}, {"length": "3601"},
                     {"release": "2h"}, {"note": "A4,B4", "release": "2smp"},
                     {"registers": "71 61 1E 17 D0 78 00"}, {"length": "0smp"}]:
            with self.subTest(opts=opts):
                with self.assertRaises(ValueError):
                    self.render(opts)
        # Nothing of the failures reached the page's tone.
        self.assertEqual(self.bytes_shown(), "$61 $32 $60 $15 $f0 $c3 $47 $25")


# ---- sound ----------------------------------------------------------------------

class Audio(Page):

    def start(self):
        result = self.call("window.quarvox.audio.start()")
        self.assertIn("ok", result, result.get("error"))
        return result["ok"]

    def test_worklet_computes_the_render(self):
        started = self.start()
        self.assertEqual(started["sampleRate"], 49716)
        for opts in [{"note": "A4", "length": "3000smp", "release": "1000smp"},
                     {"registers": "21 A1 3F 00 00 F0 07 07", "fnum": 290, "block": 5,
                      "length": "6000smp", "release": "100smp", "volume": 4},
                     {"note": "C4,G4", "length": "800smp", "release": "silent", "sustain": True}]:
            with self.subTest(opts=opts):
                expected = self.render(dict(opts, format="o"))
                result = self.call("window.quarvox.audio.check(arguments[0]).then((r) => ({"
                                   " values: Array.from(r.values), output: Array.from(r.output),"
                                   " sampleRate: r.sampleRate, elapsedMs: r.elapsedMs }))", opts)
                self.assertIn("ok", result, result.get("error"))
                r = result["ok"]
                self.assertEqual(r["sampleRate"], 49716)
                self.assertTrue(r["values"] == expected, "the worklet's values differ")
                self.assertEqual(r["output"], [mix_sample(o) / 32768 for o in expected])
                # Real time: not much faster than the samples last.
                self.assertGreater(r["elapsedMs"], 1000 * len(expected) / 49716 * 0.8)

    def test_held_keys_sound_together(self):
        self.start()
        self.js("window.quarvox.setBytes('01 21 3F 00 00 F0 00 0F')")
        self.wait_for("return window.quarvox.audio.state().running")
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.click()
        ActionChains(self.driver).key_down("a").key_down("d").key_down("g").perform()  # C E G
        self.wait_for("return window.quarvox.audio.state().voices === 3", 5)
        self.wait_for("return window.quarvox.audio.state().sounding === 3", 5)
        self.wait_for("return window.quarvox.audio.state().peak > 1500", 5)
        ActionChains(self.driver).key_up("d").perform()
        self.wait_for("return window.quarvox.audio.state().voices === 2", 5)
        self.wait_for("return window.quarvox.audio.state().sounding === 2", 5)
        ActionChains(self.driver).key_up("a").key_up("g").perform()
        self.wait_for("return window.quarvox.audio.state().voices === 0", 5)
        self.wait_for("return window.quarvox.audio.state().peak < 8", 5)

    def test_keys_play_a_rom_instrument(self):
        self.start()
        # A user tone that never sounds (attack rate 0); ROM instrument 3 does.
        self.js("window.quarvox.setBytes('01 21 3F 00 00 00 00 0F')")
        self.wait_for("return window.quarvox.audio.state().running")
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.click()
        ActionChains(self.driver).key_down("a").perform()
        self.wait_for("return window.quarvox.audio.state().voices === 1", 5)
        time.sleep(0.3)
        self.assertLess(self.js("return window.quarvox.audio.state().peak"), 8)
        ActionChains(self.driver).key_up("a").perform()
        Select(self.driver.find_element(By.CSS_SELECTOR, '[data-field="instrument"]')).select_by_value("rom3")
        body.click()  # the keys, not the list, take the letters
        ActionChains(self.driver).key_down("a").perform()
        self.wait_for("return window.quarvox.audio.state().peak > 200", 5)
        ActionChains(self.driver).key_up("a").perform()

    def test_keys_play_the_drums(self):
        self.start()
        self.wait_for("return window.quarvox.audio.state().running")
        Select(self.driver.find_element(By.CSS_SELECTOR, '[data-field="instrument"]')).select_by_value("drums")
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.click()
        ActionChains(self.driver).key_down("a").key_down("d").perform()  # C and E: bass drum, tom-tom
        self.wait_for("return window.quarvox.audio.state().voices === 2", 5)
        self.wait_for("return window.quarvox.audio.state().sounding >= 2", 5)
        ActionChains(self.driver).key_up("a").key_up("d").perform()
        self.wait_for("return window.quarvox.audio.state().voices === 0", 5)

    def test_held_key_sounds_and_edits_reach_it(self):
        self.start()
        # The carrier alone (the modulator never attacks): a sine held at full level.
        self.js("window.quarvox.setBytes('01 21 3F 00 00 F0 00 0F')")
        self.wait_for("return window.quarvox.audio.state().running")
        self.assertLess(self.js("return window.quarvox.audio.state().peak"), 8)
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.click()
        ActionChains(self.driver).key_down("k").perform()  # C5
        self.wait_for("return window.quarvox.audio.state().peak > 1500", 5)
        # The carrier's key-scale level 3 at C5 takes it down while it sounds.
        self.js("window.quarvox.setBytes('01 21 3F C0 00 F0 00 0F')")
        self.wait_for("const p = window.quarvox.audio.state().peak; return p > 0 && p < 1200", 5)
        ActionChains(self.driver).key_up("k").perform()
        self.wait_for("return window.quarvox.audio.state().peak < 8", 5)


# ---- the song ------------------------------------------------------------------

REAL_VGM = os.path.join(SOURCE, "..", "shared", "real-vgm")
TONE_A = [0x31, 0x31, 0x17, 0x06, 0xD3, 0xE1, 0xBB, 0xEB]
TONE_B = [0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25]
EDITED = [0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17]


def vgm_log(commands, samples, loop_at=None):
    """A VGM 1.51 log of one YM2413 at 3579545 Hz holding `commands` (bytes)."""
    header = bytearray(0x40)
    header[0:4] = b"Vgm "
    data = bytes(commands) + b"\x66"
    struct.pack_into("<I", header, 0x04, 0x40 + len(data) - 4)
    struct.pack_into("<I", header, 0x08, 0x151)
    struct.pack_into("<I", header, 0x10, 3579545)
    struct.pack_into("<I", header, 0x18, samples)
    if loop_at is not None:
        struct.pack_into("<I", header, 0x1C, 0x40 + loop_at - 0x1C)
    struct.pack_into("<I", header, 0x34, 0x40 - 0x34)
    return bytes(header) + data


def write(reg, value):
    return [0x51, reg, value]


def wait(samples):
    return [0x61, samples & 0xFF, samples >> 8]


def song_log():
    """Two user tones on channels 0 and 1, a ROM instrument on channel 2, and the bass
    drum with the high hat: 5 notes, 0.25 s."""
    c = []
    for r, v in enumerate(TONE_A):
        c += write(r, v)
    c += write(0x30, 0x00) + write(0x10, 0xAC) + write(0x20, 0x17) + wait(2205)
    c += write(0x20, 0x07) + wait(441)
    for r, v in enumerate(TONE_B):
        c += write(r, v)
    c += write(0x31, 0x02) + write(0x11, 0x59) + write(0x21, 0x15) + wait(2205)
    c += write(0x32, 0x30) + write(0x12, 0x20) + write(0x22, 0x19) + wait(1000)
    c += write(0x16, 0x20) + write(0x26, 0x05) + write(0x36, 0x00) + write(0x37, 0x00)
    c += write(0x0E, 0x20) + write(0x0E, 0x31) + wait(5174)
    return vgm_log(c, 2205 + 441 + 2205 + 1000 + 5174)


def loop_log():
    """A note of tone A, then the loop: a note of tone B and a ROM instrument's."""
    c = []
    for r, v in enumerate(TONE_A):
        c += write(r, v)
    c += write(0x30, 0x00) + write(0x10, 0xAC) + write(0x20, 0x17) + wait(2205) + write(0x20, 0x07)
    loop_at = len(c)
    for r, v in enumerate(TONE_B):
        c += write(r, v)
    c += write(0x31, 0x02) + write(0x11, 0x59) + write(0x21, 0x15) + wait(1500)
    c += write(0x21, 0x05) + write(0x32, 0x40) + write(0x22, 0x19) + wait(1500) + write(0x22, 0x09)
    return vgm_log(c, 5205, loop_at)


def rhythm_log(seconds):
    """Rhythm mode throughout with every drum and six melody channels, a note a channel
    every quarter of a second: the whole chip's busiest kind of music."""
    c = write(0x16, 0x20) + write(0x17, 0x50) + write(0x18, 0xC0)
    c += write(0x26, 0x05) + write(0x27, 0x05) + write(0x28, 0x01)
    c += write(0x36, 0x01) + write(0x37, 0x11) + write(0x38, 0x11)
    for ch in range(6):
        c += write(0x30 + ch, (ch + 1) << 4)
    steps = int(seconds * 4)
    for step in range(steps):
        for ch in range(6):
            c += write(0x10 + ch, (37 * step + 11 * ch) & 0xFF) + write(0x20 + ch, 0x14 | ch % 4)
        c += write(0x0E, 0x20 | (1 << (step % 5)) | (0x10 if step % 2 == 0 else 0))
        c += wait(5512)
        for ch in range(6):
            c += write(0x20 + ch, 0x04 | ch % 4)
        c += write(0x0E, 0x20) + wait(5513)
    return vgm_log(c, steps * 11025)


def psg_log():
    """The YM2413's note of tone A beside a square on the AY-3-8910's channel A (VGM 1.51
    with the AY-3-8910's clock at 0x74)."""
    c = []
    for r, v in enumerate(TONE_A):
        c += write(r, v)
    c += write(0x30, 0x00) + write(0x10, 0xAC) + write(0x20, 0x17)
    for reg, value in [(0, 0xFE), (1, 0x00), (7, 0x3E), (8, 0x0F)]:
        c += [0xA0, reg, value]
    c += wait(4410) + [0xA0, 8, 0x00] + write(0x20, 0x07) + wait(2205)
    log = bytearray(vgm_log(c, 6615))
    # The header grows to 0x80 bytes, the data after it.
    header, data = log[:0x40], log[0x40:]
    header += bytes(0x40)
    struct.pack_into("<I", header, 0x34, 0x80 - 0x34)
    struct.pack_into("<I", header, 0x74, 1789773)
    struct.pack_into("<I", header, 0x04, 0x80 + len(data) - 4)
    return bytes(header + data)


def play_natively(play, log, args, name="song.vgm"):
    """quarvox-play's output for a log, written to a file."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(log)
        out = os.path.join(folder, "out")
        subprocess.run([play, path] + args + ["-o", out], check=True, capture_output=True, cwd=folder)
        with open(out, "rb") as f:
            return f.read()


class Song(Page):

    def load(self, log):
        result = self.call("window.quarvox.song.load(Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0)))",
                           base64.b64encode(log).decode())
        self.assertIn("ok", result, result.get("error"))
        return result["ok"]

    def song_render(self, opts):
        """song.render's output as bytes (little-endian values, or the WAV file)."""
        result = self.call("""(() => { const v = window.quarvox.song.render(arguments[0]);
            const b = v instanceof Uint8Array ? v : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
            let s = ''; for (let i = 0; i < b.length; i += 8192) s += String.fromCharCode(...b.subarray(i, i + 8192));
            return btoa(s); })()""", opts)
        if "error" in result:
            raise ValueError(result["error"])
        return base64.b64decode(result["ok"])

    def export_vgm(self, opts):
        result = self.call("""window.quarvox.song.exportVgm(arguments[0]).then((b) => {
            let s = ''; for (let i = 0; i < b.length; i += 8192) s += String.fromCharCode(...b.subarray(i, i + 8192));
            return btoa(s); })""", opts)
        self.assertIn("ok", result, result.get("error"))
        return base64.b64decode(result["ok"])

    def test_a_log_loads_with_its_user_tones(self):
        loaded = self.load(song_log())
        self.assertTrue(loaded["ok"])
        self.assertAlmostEqual(loaded["seconds"], 11025 / 44100, places=3)
        self.assertEqual(loaded["tones"], [
            {"index": 1, "bytes": TONE_A, "keyOns": 1, "channels": [0]},
            {"index": 2, "bytes": TONE_B, "keyOns": 1, "channels": [1]}])
        tones = self.js("return [...document.querySelectorAll('[data-out=\"song-tones\"] [data-song-tone]')]"
                        ".map((e) => e.dataset.songTone)")
        self.assertEqual(tones, ["1", "2"])
        parts = self.js("return [...document.querySelectorAll('[data-part]')].map((e) => e.dataset.part)")
        self.assertEqual(parts, ["0", "1", "2", "3", "4", "5", "6", "7", "8", "bd", "sd", "tom", "tc", "hh",
                                 "psg.a", "psg.b", "psg.c", "scc.1", "scc.2", "scc.3", "scc.4", "scc.5",
                                 "sn.0", "sn.1", "sn.2", "sn.3"])
        # Two user-tone notes, one of a ROM instrument, two drums.
        self.assertEqual(self.js("return document.querySelector('[data-out=\"song-plot\"]').dataset.notes"), "5")
        self.assertEqual(self.js("return document.querySelectorAll('[data-out=\"song-plot\"] rect.user').length"), 2)
        # Picking a tone puts it in the editor.
        self.js("document.querySelector('[data-song-tone=\"2\"]').click()")
        self.assertEqual(self.bytes_shown(), register_list(TONE_B))

    def test_a_bad_log_is_refused_on_the_page(self):
        for log, words in [(b"not a log at all", "not a VGM log"),
                           (b"\x1f\x8b\x08\x00junk", "gzip")]:
            with self.subTest(words=words):
                result = self.call("window.quarvox.song.load(Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0)))",
                                   base64.b64encode(log).decode())
                self.assertEqual(result["ok"]["ok"], False)
                self.assertIn(words, result["ok"]["message"])
                shown = self.js("return document.querySelector('[data-out=\"song-error\"]').textContent")
                self.assertIn(words, shown)

    def test_renders_are_quarvox_plays(self):
        log = song_log()
        self.load(log)
        frames = self.song_render({"format": "frames"})
        raw = self.song_render({"format": "raw"})
        wav = self.song_render({"format": "wav"})
        count = len(raw) // 2
        self.assertEqual(len(frames), 26 * count)
        # raw is each frame's MO + RO (its last two values), the WAV six times that.
        values = struct.unpack("<%dh" % (13 * count), frames)
        mixed = [values[13 * i + 11] + values[13 * i + 12] for i in range(count)]
        self.assertEqual(list(struct.unpack("<%dh" % count, raw)), mixed)
        self.assertEqual(wav, wav_file(mixed))
        self.assertTrue(any(v != 36 for v in mixed), "it sounds")
        # Everything muted is the silent chip.
        silent = self.song_render({"format": "raw", "mute": ["0", "1", "2", "bd", "hh"]})
        self.assertEqual(set(struct.unpack("<%dh" % count, silent)), {36})
        self.assertEqual(self.song_render({"format": "raw", "solo": "3"}), silent)
        with self.assertRaises(ValueError):
            self.song_render({"format": "raw", "mute": ["9"]})
        # A .vgz is inflated by the browser.
        import gzip
        self.load(gzip.compress(log))
        self.assertEqual(self.song_render({"format": "frames"}), frames)
        self.assertEqual(len(self.song_render({"format": "raw", "length": 1000})), 2000)
        play = native("quarvox-play")
        if not play:
            return
        with tempfile.TemporaryDirectory() as folder:
            tone = os.path.join(folder, "edited.txt")
            with open(tone, "w") as f:
                f.write(register_list(EDITED) + "\n")
            cases = [
                ({"format": "frames"}, ["--format", "frames"]),
                ({"format": "raw"}, ["--format", "raw"]),
                ({"format": "wav"}, ["--format", "wav", "--rate", "native"]),
                ({"format": "raw", "mute": ["0", "bd"]}, ["--format", "raw", "--mute", "0,bd"]),
                ({"format": "raw", "solo": ["1", "hh"]}, ["--format", "raw", "--solo", "1,hh"]),
                ({"format": "frames", "replace": {"index": 1, "bytes": EDITED}},
                 ["--format", "frames", "--replace", "1=" + tone]),
                ({"format": "raw", "replace": {"index": 2, "bytes": register_list(EDITED)}},
                 ["--format", "raw", "--replace", "2=" + tone]),
            ]
            # A log with a loop point, followed twice more.
            looped = loop_log()
            self.load(looped)
            self.assertTrue(self.song_render({"format": "frames", "loops": 2}) ==
                            play_natively(play, looped, ["--format", "frames", "--loops", "2"]))
            self.load(log)
            for opts, args in cases:
                with self.subTest(opts=opts):
                    self.assertTrue(self.song_render(opts) == play_natively(play, log, args),
                                    "differs from quarvox-play %s" % " ".join(args))

    def test_the_chips_beside_the_ym2413_are_heard(self):
        log = psg_log()
        if not self.load(log)["otherChips"]:
            self.skipTest("the page was built without libsoxr for WebAssembly (web/soxr-wasm.sh)")
        wav = self.song_render({"format": "wav"})
        alone = self.song_render({"format": "wav", "mute": ["psg"]})
        self.assertEqual(self.song_render({"format": "wav", "mute": ["psg.a"]}), alone)
        self.assertEqual(self.song_render({"format": "wav", "solo": ["psg.a"]}),
                         self.song_render({"format": "wav", "mute": [str(c) for c in range(9)] + ["bd", "sd", "tom", "tc", "hh", "psg.b", "psg.c", "scc", "sn"]}))
        self.assertEqual(len(wav), len(alone))
        self.assertNotEqual(wav, alone, "the AY-3-8910 is heard")
        # raw and frames are the YM2413's own values, whatever else plays.
        self.assertEqual(self.song_render({"format": "raw"}), self.song_render({"format": "raw", "mute": "psg"}))
        play = native("quarvox-play")
        if not play:
            return
        self.assertEqual(alone, play_natively(play, log, ["--format", "wav", "--rate", "native", "--mute", "psg"]))
        # With the other chips, libsoxr's float arithmetic is its vector code
        # natively and its scalar code in the page: a sample may round the
        # other way, never by more than one step.
        native_wav = play_natively(play, log, ["--format", "wav", "--rate", "native"])
        self.assertEqual(native_wav[:44], wav[:44])
        a = struct.unpack("<%dh" % ((len(wav) - 44) // 2), wav[44:])
        b = struct.unpack("<%dh" % ((len(native_wav) - 44) // 2), native_wav[44:])
        apart = [abs(x - y) for x, y in zip(a, b) if x != y]
        self.assertLessEqual(max(apart, default=0), 1)
        self.assertLess(len(apart), len(a) // 100)
        print("\n  the AY-3-8910 beside the YM2413: %d of %d samples a step from quarvox-play's"
              % (len(apart), len(a)))
        # A seek moves the other chips on with the YM2413: what follows it is
        # the render from there (its WAV header aside).
        tail = self.song_render({"format": "wav", "from": 3000})
        self.assertEqual(tail[44:], wav[44 + 2 * 3000:])
        # A log of the AY-3-8910 alone plays too; raw and frames are refused.
        alone_log = bytearray(log)
        struct.pack_into("<I", alone_log, 0x10, 0)
        self.load(bytes(alone_log))
        psg_wav = self.song_render({"format": "wav"})
        self.assertTrue(any(v != 0 for v in struct.unpack("<%dh" % ((len(psg_wav) - 44) // 2), psg_wav[44:])))
        with self.assertRaises(ValueError):
            self.song_render({"format": "raw"})
        psg_native = play_natively(play, bytes(alone_log), ["--format", "wav", "--rate", "native"])
        self.assertEqual(len(psg_wav), len(psg_native))
        a = struct.unpack("<%dh" % ((len(psg_wav) - 44) // 2), psg_wav[44:])
        b = struct.unpack("<%dh" % ((len(psg_native) - 44) // 2), psg_native[44:])
        self.assertLessEqual(max((abs(x - y) for x, y in zip(a, b)), default=0), 1)

    def test_real_logs_play_as_quarvox_play_plays_them(self):
        play = native("quarvox-play")
        if not os.path.isdir(REAL_VGM) or not play:
            self.skipTest("no ../shared/real-vgm or no native quarvox-play")
        for name in sorted(os.listdir(REAL_VGM)):
            if not name.endswith(".vgm"):
                continue
            with self.subTest(name):
                with open(os.path.join(REAL_VGM, name), "rb") as f:
                    log = f.read()
                loaded = self.load(log)
                self.assertTrue(loaded["ok"])
                frames = self.song_render({"format": "frames"})
                self.assertTrue(frames == play_natively(play, log, ["--format", "frames"]), name)
                # The WAV, the other chips of the log too (a step apart at most, as above).
                if not loaded["otherChips"]:
                    continue
                wav = self.song_render({"format": "wav"})
                native_wav = play_natively(play, log, ["--format", "wav", "--rate", "native"])
                self.assertEqual(len(wav), len(native_wav))
                a = struct.unpack("<%dh" % ((len(wav) - 44) // 2), wav[44:])
                b = struct.unpack("<%dh" % ((len(native_wav) - 44) // 2), native_wav[44:])
                apart = [abs(x - y) for x, y in zip(a, b) if x != y]
                self.assertLessEqual(max(apart, default=0), 1, name)
                self.assertLess(len(apart), max(1, len(a) // 100), name)
                ms = self.call("(() => { const t = performance.now();"
                               " window.quarvox.song.render({ format: 'raw' }); return performance.now() - t; })()")["ok"]
                print("\n  %s: %.1f s of music in %.0f ms (%.0f times real time)"
                      % (name, loaded["seconds"], ms, 1000 * loaded["seconds"] / max(ms, 1e-3)))
                if loaded["tones"]:
                    opts = {"format": "raw", "mute": ["0"], "replace": {"index": 1, "bytes": EDITED}}
                    with tempfile.TemporaryDirectory() as folder:
                        tone = os.path.join(folder, "edited.txt")
                        with open(tone, "w") as f:
                            f.write(register_list(EDITED) + "\n")
                        self.assertTrue(self.song_render(opts) == play_natively(
                            play, log, ["--format", "raw", "--mute", "0", "--replace", "1=" + tone]))

    def test_the_rhythm_chip_speed_in_the_page(self):
        """Reported, not held to a figure: the page's whole chip on a minute of rhythm mode."""
        seconds = 60
        self.load(rhythm_log(seconds))
        result = self.call("""(() => { const t = performance.now();
            window.quarvox.song.render({ format: 'raw' }); return performance.now() - t; })()""")
        self.assertIn("ok", result, result.get("error"))
        print("\n  rhythm mode with every drum and six channels: %d s of music in %.0f ms "
              "(%.0f times real time)" % (seconds, result["ok"], 1000 * seconds / result["ok"]))

    def test_the_exported_log_is_quarvox_plays(self):
        log = song_log()
        self.load(log)
        self.assertEqual(self.export_vgm({}), log)  # no replacement: the log itself
        edited = self.export_vgm({"replace": {"index": 1, "bytes": EDITED}})
        self.assertNotEqual(edited, log)
        expected_frames = self.song_render({"format": "frames", "replace": {"index": 1, "bytes": EDITED}})
        # The exported log played again is the song with the replacement.
        self.load(edited)
        self.assertEqual(self.song_render({"format": "frames"}), expected_frames)
        play = native("quarvox-play")
        if play:
            with tempfile.TemporaryDirectory() as folder:
                tone = os.path.join(folder, "edited.txt")
                with open(tone, "w") as f:
                    f.write(register_list(EDITED) + "\n")
                self.assertEqual(edited, play_natively(play, log, ["--format", "vgm", "--replace", "1=" + tone]))

    def test_play_pause_seek_and_the_edited_tone(self):
        self.load(rhythm_log(20))
        self.assertEqual(self.call("window.quarvox.song.play()").get("error"), None)
        self.wait_for("const s = window.quarvox.song.state(); return s.playing && s.position > 0.2 && s.peak > 0", 10)
        self.call("window.quarvox.song.pause()")
        stopped = self.js("return window.quarvox.song.state().position")
        time.sleep(0.3)
        self.assertEqual(self.js("return window.quarvox.song.state()")["position"], stopped)
        self.assertFalse(self.js("return window.quarvox.song.state().playing"))
        self.call("window.quarvox.song.seek(12)")
        self.assertAlmostEqual(self.js("return window.quarvox.song.state().position"), 12, places=3)
        self.call("window.quarvox.song.play()")
        self.wait_for("return window.quarvox.song.state().position > 12.1", 10)
        # A muted part and an edited tone reach the playing song without a stop.
        self.js("document.querySelector('[data-part=\"bd\"]').click()")
        self.assertTrue(self.js("return window.quarvox.setBytes(arguments[0]).ok", register_list(EDITED)))
        at = self.js("return window.quarvox.song.state().position")
        self.wait_for("return window.quarvox.song.state().position > %f" % (at + 0.2), 10)
        self.call("window.quarvox.song.pause()")
        # A song of 0.12 s ends at once, or with Loop plays on through its loop.
        self.load(loop_log())
        self.call("window.quarvox.song.play()")
        self.wait_for("return !window.quarvox.song.state().playing", 10)
        self.js("document.querySelector('[data-field=\"song-loop\"]').click()")
        self.call("window.quarvox.song.play()")
        time.sleep(0.6)
        state = self.js("return window.quarvox.song.state()")
        self.assertTrue(state["playing"])
        self.assertLess(state["position"], 0.12)
        self.call("window.quarvox.song.pause()")

    # ---- the user's own paths through the song's controls ----

    def saved_song_wav(self):
        """Save song WAV clicked: the file it downloads."""
        count = self.js("return window.__saved.length")
        button = self.driver.find_element(By.CSS_SELECTOR, '[data-action="export-song-wav"]')
        self.js("arguments[0].scrollIntoView({block: 'center'})", button)  # above the transport bar
        button.click()
        self.wait_for("return window.__saved.length === %d" % (count + 1))
        return self.saved(count)

    def test_save_song_wav_with_no_box_ticked_and_after_one_set_back(self):
        self.load(song_log())
        self.capture_downloads()
        whole = self.song_render({"format": "wav"})
        self.assertEqual(self.saved_song_wav(), whole)  # the default: nothing ticked
        box = '[data-part="0"]'
        self.js("document.querySelector(arguments[0]).click()", box)
        muted = self.saved_song_wav()
        self.assertEqual(muted, self.song_render({"format": "wav", "mute": ["0"]}))
        self.assertNotEqual(muted, whole)
        self.js("document.querySelector(arguments[0]).click()", box)  # set back
        self.assertEqual(self.saved_song_wav(), whole)
        self.assertEqual(self.js("return document.querySelector('[data-out=\"song-error\"]').hidden"), True)
        # A render with an empty list is every part.
        self.assertEqual(self.song_render({"format": "wav", "mute": []}), whole)
        self.assertEqual(self.song_render({"format": "wav", "mute": ""}), whole)

    def test_unticking_the_last_box_brings_the_part_back_and_a_new_log_is_all_heard(self):
        self.load(rhythm_log(6))
        self.call("window.quarvox.song.play()")
        self.wait_for("return window.quarvox.song.state().position > 0.2", 10)
        self.js("document.querySelector('[data-part=\"bd\"]').click()")
        self.wait_for("return window.quarvox.song.state().heardMute !== 0", 10)
        self.js("document.querySelector('[data-part=\"bd\"]').click()")
        # The worklet hears it: no part is left out (and the console stays clean).
        self.wait_for("return window.quarvox.song.state().heardMute === 0", 10)
        self.call("window.quarvox.song.pause()")
        # A box ticked, then another log opened: every part heard, no box ticked.
        self.js("document.querySelector('[data-part=\"2\"]').click()")
        self.load(song_log())
        self.assertEqual(self.js("return document.querySelectorAll('[data-part]:checked').length"), 0)
        self.assertEqual(self.js("return window.quarvox.song.state().mute"), 0)

    def test_an_edit_in_the_second_pass_of_a_loop_goes_on_from_there(self):
        looped = loop_log()
        self.load(looped)
        # The sums: the intro and one pass of the loop, at the chip's rate.
        intro = 2205 * 3579545 // 72 // 44100
        loop = 5205 * 3579545 // 72 // 44100 - intro
        # An edit in the middle of the second pass, as the worklet makes it.
        # An edit that changes nothing leaves every pass as it was: the play
        # rebuilt at the edit holds all of its passes (it held one).
        at = intro + loop + loop // 2
        own = {"index": 2, "bytes": TONE_B}
        plain = self.song_render({"format": "frames", "loops": 2, "replace": own})
        unchanged = self.song_render({"format": "frames", "loops": 2, "replace": own,
                                      "edit": {"at": at, "bytes": TONE_B}})
        self.assertTrue(unchanged == plain, "an edit to the same bytes in pass 2 changes nothing")
        self.assertEqual(len(plain), 26 * (intro + 3 * loop))
        # An edit heard: the song is the log's until the edit, another after,
        # and its third pass plays the user-tone note again (channel 1 sounds
        # at the note's frames, as in the log's own third pass).
        heard = self.song_render({"format": "frames", "loops": 2, "replace": own,
                                  "edit": {"at": at, "bytes": EDITED}})
        self.assertEqual(heard[:26 * at], plain[:26 * at])
        self.assertNotEqual(heard[26 * at:], plain[26 * at:])
        values = struct.unpack("<%dh" % (len(heard) // 2), heard)
        third = intro + 2 * loop
        note = [values[13 * i + 1] for i in range(third + 200, third + 1500)]
        self.assertGreater(max(abs(v) for v in note), 200, "the third pass's note sounds")
        # And the worklet plays on through an edit in its second pass.
        self.js("document.querySelector('[data-song-tone=\"2\"]').click()")
        self.js("document.querySelector('[data-field=\"song-loop\"]').click()")
        self.call("window.quarvox.song.play()")
        self.wait_for("return window.quarvox.song.state().passes >= 1", 10)
        self.assertTrue(self.js("return window.quarvox.setBytes(arguments[0]).ok", register_list(EDITED)))
        self.wait_for("return window.quarvox.song.state().passes >= 3", 10)
        self.assertTrue(self.js("return window.quarvox.song.state().playing"))
        self.call("window.quarvox.song.pause()")

    def test_loop_ticked_before_the_first_play(self):
        self.load(loop_log())
        self.js("document.querySelector('[data-field=\"song-loop\"]').click()")
        self.call("window.quarvox.song.play()")
        time.sleep(0.6)  # longer than the log's 0.12 s
        state = self.js("return window.quarvox.song.state()")
        self.assertTrue(state["playing"])
        self.call("window.quarvox.song.pause()")

    def test_a_seek_near_the_end_of_an_hour_is_as_quick_as_one_near_the_start(self):
        """Reported and held: what a seek costs the audio thread, near the start and the end of
        a one-hour log, once the song worker's snapshots reach it."""
        self.load(rhythm_log(3600))
        self.call("window.quarvox.song.play()")
        self.wait_for("return window.quarvox.song.state().position > 0.1", 10)
        self.wait_for("return window.quarvox.song.state().reach > 3595", 240)
        cost = {}
        for at in [10, 3590]:
            self.call("window.quarvox.song.seek(%d)" % at)
            self.wait_for("return window.quarvox.song.state().position > %f" % (at + 0.05), 10)
            cost[at] = self.js("return window.quarvox.song.state().seekMs")
        print("\n  a seek to 0:10 cost the audio thread %d ms, to 59:50 %d ms" % (cost[10], cost[3590]),
              file=sys.stderr)
        self.assertLessEqual(cost[3590] - cost[10], 50)
        # Ten moves of the slider in a row: only the last is played.
        self.js("for (let i = 1; i <= 10; i++) window.quarvox.song.seek(300 * i)")
        self.wait_for("return window.quarvox.song.state().position > 3000.05", 5)
        self.assertLess(self.js("return window.quarvox.song.state().position"), 3002)
        self.call("window.quarvox.song.pause()")

    def test_a_render_from_a_snapshot_is_quarvox_plays(self):
        log = rhythm_log(300)
        self.load(log)
        self.wait_for("return window.quarvox.song.state().snapshots >= 95", 60)
        play = native("quarvox-play")
        if not play:
            self.skipTest("no native quarvox-play")
        native_raw = play_natively(play, log, ["--format", "raw"])
        for at in [137.5, 290.0]:
            frame = int(at * 49716)
            began = time.time()
            tail = self.song_render({"format": "raw", "from": frame})
            took = time.time() - began
            self.assertTrue(tail == native_raw[2 * frame:], "from %.1f s" % at)
            print("\n  a render from %.1f s of a five-minute log: %.0f ms" % (at, 1000 * took), file=sys.stderr)

    def test_save_song_wav_runs_off_the_pages_thread_with_its_progress_and_a_cancel(self):
        self.load(rhythm_log(300))
        self.capture_downloads()
        # The page's responsiveness: the longest gap between two ticks of a
        # 10 ms timer (a long task holds the timers back). Heard on a task
        # of 250 ms made here, then cleared.
        self.js("""window.__gap = 0; let last = performance.now();
                   window.__beat = setInterval(() => { const now = performance.now();
                     window.__gap = Math.max(window.__gap, now - last); last = now; }, 10);""")
        self.js("const end = performance.now() + 250; while (performance.now() < end) {}")
        self.wait_for("return window.__gap >= 240", 5)
        self.js("window.__gap = 0")
        button = self.driver.find_element(By.CSS_SELECTOR, '[data-action="export-song-wav"]')
        self.js("arguments[0].scrollIntoView({block: 'center'})", button)
        button.click()
        self.assertTrue(self.js("return window.quarvox.song.state().exporting"))
        self.assertFalse(self.js("return document.querySelector('[data-out=\"song-progress\"]').hidden"))
        self.wait_for("const p = document.querySelector('[data-out=\"song-progress\"]');"
                      " return p.value > 0 && p.value < p.max", 20)
        self.wait_for("return window.__saved.length === 1", 60)
        longest = self.js("clearInterval(window.__beat); return window.__gap")
        print("\n  Save song WAV of five minutes: the page's longest pause %.0f ms" % longest, file=sys.stderr)
        self.assertLess(longest, 200)
        self.assertTrue(self.js("return document.querySelector('[data-out=\"song-progress\"]').hidden"))
        same = self.call("""Promise.all([window.__saved[0].arrayBuffer(),
                              crypto.subtle.digest('SHA-256', window.quarvox.song.render({ format: 'wav' }))])
                            .then(([a, b]) => crypto.subtle.digest('SHA-256', a).then((x) =>
                              new Uint8Array(x).join() === new Uint8Array(b).join()))""")
        self.assertEqual(same, {"ok": True})
        # Cancel: nothing is saved, the bar goes.
        self.load(rhythm_log(1800))
        saving = self.js("window.__result = null; window.quarvox.song.saveWav().then((r) => { window.__result = r; });"
                         " return window.quarvox.song.state().exporting")
        self.assertTrue(saving)
        time.sleep(0.3)
        self.js("document.querySelector('[data-action=\"song-cancel\"]').click()")
        self.wait_for("return window.__result !== null", 5)
        self.assertEqual(self.js("return window.__result.cancelled"), True)
        time.sleep(0.5)
        self.assertEqual(self.js("return window.__saved.length"), 1)
        self.assertTrue(self.js("return document.querySelector('[data-out=\"song-progress\"]').hidden"))

    def test_the_keys_play_over_the_song_and_the_picture_marks_them(self):
        self.load(rhythm_log(20))
        # Every part muted: the song is silent, what is heard is the keys.
        self.js("for (const box of document.querySelectorAll('[data-part]')) box.click()")
        self.call("window.quarvox.song.play()")
        self.wait_for("return window.quarvox.song.state().position > 0.3", 10)
        time.sleep(0.3)
        self.assertLess(self.js("return window.quarvox.song.state().peak"), 300)
        self.js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', code: 'KeyA' }))")
        self.wait_for("return window.quarvox.song.state().peak > 1000", 5)
        self.js("document.dispatchEvent(new KeyboardEvent('keyup', { key: 'a', code: 'KeyA' }))")
        self.assertEqual(self.js("return window.quarvox.song.state().keys"), 1)
        self.assertEqual(self.js("return document.querySelector('[data-out=\"song-plot\"]').dataset.keys"), "1")
        self.assertEqual(self.js("return document.querySelectorAll('[data-out=\"song-plot\"] rect.keys').length"), 1)
        self.call("window.quarvox.song.pause()")

    def test_a_log_of_over_16_mb_plays_and_the_last_ones_memory_is_let_go(self):
        # Ten minutes of rhythm mode after a data block of 17 MB, as large
        # logs carry their samples.
        music = rhythm_log(600)
        block = b"\x67\x66\x00" + struct.pack("<I", 17 * 1048576) + bytes(17 * 1048576)
        big = bytearray(music[:0x40] + block + music[0x40:])
        struct.pack_into("<I", big, 0x04, len(big) - 4)
        big = bytes(big)
        self.assertGreater(len(big), 16 * 1048576)
        for _ in range(2):
            loaded = self.load(big)
            self.assertTrue(loaded["ok"], loaded.get("message"))
            self.call("window.quarvox.song.play()")
            self.wait_for("return window.quarvox.song.state().position > 0.2", 20)
            self.call("window.quarvox.song.pause()")
        self.load(song_log())
        self.call("window.quarvox.song.play()")
        self.wait_for("return window.quarvox.song.state().position > 0.1 || !window.quarvox.song.state().playing", 10)
        # A log the page cannot hold says so.
        result = self.call("window.quarvox.song.load(new Uint8Array(300 * 1048576))")["ok"]
        self.assertFalse(result["ok"])
        self.assertIn("the page holds logs of up to 256 MB", result["message"])

    def test_a_refused_file_leaves_the_open_song_as_it_was(self):
        log = song_log()
        self.load(log)
        self.capture_downloads()
        before = self.song_render({"format": "wav"})
        exported = self.export_vgm({"replace": {"index": 1, "bytes": EDITED}})
        for bad in [b"not a log", b"Vgm " + bytes(60), b"\x1f\x8bjunk"]:
            with self.subTest(bad=bad[:6]):
                result = self.call("window.quarvox.song.load(Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0)))",
                                   base64.b64encode(bad).decode())["ok"]
                self.assertFalse(result["ok"])
                self.assertEqual(self.saved_song_wav(), before)
                self.assertEqual(self.export_vgm({"replace": {"index": 1, "bytes": EDITED}}), exported)

    def test_a_tone_text_of_several_tones_lists_them_with_their_names(self):
        text = "; lead\n" + tone_text(random_tone(random.Random(1))) + "\n; pad\n" + \
            tone_text(random_tone(random.Random(2)))
        self.driver.find_element(By.ID, "paste").send_keys(text)
        self.driver.find_element(By.CSS_SELECTOR, '[data-action="import-text"]').click()
        self.wait_for("return document.querySelectorAll('[data-import-tone]').length === 2")
        self.assertEqual(self.field("name").get_attribute("value"), "lead")
        self.js("document.querySelector('[data-import-tone=\"2\"]').click()")
        self.assertEqual(self.field("name").get_attribute("value"), "pad")
        self.assertEqual(self.bytes_shown(), register_list(pack(random_tone(random.Random(2)))))

    def test_keys_play_reaches_the_wav_and_the_keys_play_on(self):
        self.capture_downloads()
        Select(self.field("instrument")).select_by_value("rom3")
        # The list lets go of the keys at once.
        self.assertNotEqual(self.js("return document.activeElement.dataset.field"), "instrument")
        self.driver.find_element(By.CSS_SELECTOR, '[data-action="export-wav"]').click()
        self.wait_for("return window.__saved.length === 1")
        expected = self.render_wav({"note": "A4", "length": "1s", "release": "0.5s", "volume": 0,
                                    "instrument": 3})
        self.assertEqual(self.saved(0), expected)
        # Re-picking the picked tone of a song keeps the edits.
        self.load(song_log())
        self.js("document.querySelector('[data-song-tone=\"1\"]').click()")
        self.assertTrue(self.js("return window.quarvox.setBytes(arguments[0]).ok", register_list(EDITED)))
        self.js("document.querySelector('[data-song-tone=\"1\"]').click()")
        self.assertEqual(self.bytes_shown(), register_list(EDITED))

    def test_a_dropped_tone_file_opens_as_a_tone(self):
        with open(os.path.join(SOURCE, "examples", "bell.txt"), "rb") as f:
            bell = f.read()
        expected = self.js("window.quarvox.setTone(arguments[0]);"
                           " return document.querySelector('[data-out=\"bytes\"]').textContent", bell.decode())
        self.js("window.quarvox.setBytes('00 00 00 00 00 00 00 00')")
        self.assertNotEqual(self.bytes_shown(), expected.strip())
        self.js("""const file = new File([Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0))], 'bell.txt');
                   const data = new DataTransfer(); data.items.add(file);
                   document.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));""",
                base64.b64encode(bell).decode())
        end = time.time() + 5
        while time.time() < end and self.bytes_shown() != expected.strip():
            time.sleep(0.05)
        self.assertEqual(self.bytes_shown(), expected.strip())

# ---- every format --------------------------------------------------------------

EXPORT_FORMATS = ["fui", "dmp", "mgsdrv", "c", "asm", "bas", "text", "list", "y"]


def convert_natively(convert, name, data, args):
    """quarvox-convert on a file named `name`: (status, stdout bytes, stderr text)."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        r = subprocess.run([convert, name] + args, cwd=folder, capture_output=True)
        return r.returncode, r.stdout, r.stderr.decode()


def native_tones(convert, name, data):
    """The names and register lists quarvox-convert takes from a file."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        out = os.path.join(folder, "out")
        subprocess.run([convert, name, "--to", "list", "-d", out], cwd=folder, capture_output=True)
        lists = sorted(open(os.path.join(out, n)).read().strip() for n in os.listdir(out)) \
            if os.path.isdir(out) else []
        text = subprocess.run([convert, name, "--to", "text"], cwd=folder, capture_output=True).stdout.decode()
        names = sorted(line[2:] for line in text.splitlines() if line.startswith("; "))
        return names, lists


class Formats(Page):

    def import_file(self, name, data):
        result = self.call("window.quarvox.importFile(arguments[0],"
                           " Uint8Array.from(atob(arguments[1]), (c) => c.charCodeAt(0)))",
                           name, base64.b64encode(data).decode())
        self.assertIn("ok", result, result.get("error"))
        return result["ok"]

    def export_as(self, fmt):
        result = self.call("window.quarvox.exportAs(arguments[0]).then((b) => {"
                           " let s = ''; for (const x of b) s += String.fromCharCode(x); return btoa(s); })", fmt)
        if "error" in result:
            raise ValueError(result["error"])
        return base64.b64decode(result["ok"])

    def fixtures(self):
        files = []
        for folder in [os.path.join(ARGS.data, "writers"), os.path.join(SOURCE, "examples")]:
            for name in sorted(os.listdir(folder)):
                if name != "README.md":
                    with open(os.path.join(folder, name), "rb") as f:
                        files.append((name, f.read()))
        return files

    def test_every_fixture_imports_as_quarvox_convert_reads_it(self):
        convert = native("quarvox-convert")
        for name, data in self.fixtures():
            with self.subTest(name):
                found = self.import_file(name, data)
                self.assertTrue(found["ok"], found["message"])
                self.assertGreater(len(found["tones"]), 0)
                # The first tone is in the editor, under its name.
                first = found["tones"][0]
                self.assertEqual(self.bytes_shown(), register_list(first["bytes"]))
                self.assertEqual(self.field("name").get_attribute("value"), first["name"])
                picks = self.js("return document.querySelectorAll('[data-import-tone]').length")
                self.assertEqual(picks, len(found["tones"]) if len(found["tones"]) > 1 else 0)
                if convert:
                    names, lists = native_tones(convert, name, data)
                    self.assertEqual(sorted(t["name"] for t in found["tones"]), names)
                    self.assertEqual(sorted(register_list(t["bytes"]) for t in found["tones"]), lists)
        # A file of two tones: a click loads the second.
        with open(os.path.join(ARGS.data, "writers", "lead2x2.mgsdrv"), "rb") as f:
            two = self.import_file("lead2x2.mgsdrv", f.read())
        self.js("window.quarvox.setBytes('61 32 60 15 f0 c3 47 25')")
        self.js("document.querySelector('[data-import-tone=\"2\"]').click()")
        self.assertEqual(self.bytes_shown(), register_list(two["tones"][1]["bytes"]))

    def test_warnings_and_refusals_are_quarvox_converts(self):
        convert = native("quarvox-convert")
        with open(os.path.join(SOURCE, "examples", "piano.txt"), "rb") as f:
            piano = f.read()
        cases = [("piano.fui", piano), ("notes.txt", b"hello\n"), ("picture.gif", b"GIF89a\x00\x01\x02")]
        for name, data in cases:
            with self.subTest(name):
                found = self.import_file(name, data)
                if convert:
                    status, _, err = convert_natively(convert, name, data, ["--to", "list"])
                    said = [line[len("quarvox-convert: warning: "):] for line in err.splitlines()
                            if line.startswith("quarvox-convert: warning: ")]
                    self.assertEqual(found["warnings"], said)
                    if status != 0 and not found["ok"]:
                        first = err.splitlines()[0][len("quarvox-convert: "):]
                        self.assertIn(first, found["message"])
        self.assertEqual(self.import_file("piano.fui", piano)["warnings"],
                         ["piano.fui: read as text, not as the fui its name says"])
        refused = self.import_file("picture.gif", b"GIF89a\x00\x01\x02")
        self.assertFalse(refused["ok"])
        self.assertEqual(refused["message"],
                         "picture.gif: not a tone in any format this program reads (a GIF picture)")
        self.assertFalse(self.js("return document.querySelector('[data-out=\"error\"]').hidden"))

    def test_exports_are_quarvox_converts(self):
        convert = native("quarvox-convert")
        regs = [0x05, 0xA1, 0x0F, 0x07, 0xF0, 0xC3, 0x0A, 0xB5]
        self.assertTrue(self.js("return window.quarvox.setBytes(arguments[0]).ok", register_list(regs)))
        self.set_field("name", "lead 2")
        for fmt in EXPORT_FORMATS:
            with self.subTest(fmt):
                exported = self.export_as(fmt)
                self.assertGreater(len(exported), 0)
                if convert:
                    status, out, err = convert_natively(convert, "lead 2.txt",
                                                        (register_list(regs) + "\n").encode(),
                                                        ["--to", fmt, "-o", "-"])
                    self.assertEqual(status, 0, err)
                    self.assertEqual(exported, out)
        # What the page writes it reads back: the same tone and name.
        for fmt, name in [("fui", "x.fui"), ("dmp", "x.dmp"), ("c", "x.c"), ("bas", "x.bas"),
                          ("mgsdrv", "x.mgsdrv"), ("asm", "x.asm"), ("text", "x.txt")]:
            with self.subTest(back=fmt):
                found = self.import_file(name, self.export_as(fmt))
                self.assertEqual(found["tones"][0]["bytes"], regs)
                if fmt == "fui":
                    self.assertEqual(found["tones"][0]["name"], "lead 2")
        with self.assertRaises(ValueError):
            self.export_as("fur")

    def test_rom_presets_as_tones_as_quarvox_convert_rom(self):
        self.assertTrue(self.js("return window.quarvox.setBytes(arguments[0]).ok", register_list(TONE_B)))
        self.set_field("name", "organ")
        fui = bytearray(self.export_as("fui"))
        fm = fui.find(b"FM")
        fui[fm + 4 + 3] = 3  # the FM feature's preset byte: ROM instrument 3
        found = self.import_file("organ.fui", bytes(fui))
        self.assertFalse(found["ok"])
        self.assertIn("'organ' plays ROM preset 3", " ".join(found["warnings"]))
        # Ticked, the file is taken again with the preset's tone.
        self.js("document.querySelector('[data-field=\"import-rom\"]').click()")
        self.wait_for("return document.querySelector('[data-out=\"bytes\"]').textContent.indexOf('$13 $01 $99') >= 0", 5)
        convert = native("quarvox-convert")
        if convert:
            status, out, _ = convert_natively(convert, "organ.fui", bytes(fui), ["--rom", "--to", "list"])
            self.assertEqual(status, 0)
            self.assertEqual(self.bytes_shown(), out.decode().strip())
        self.js("document.querySelector('[data-field=\"import-rom\"]').click()")

    def test_a_compressed_song_is_inflated_by_the_browser(self):
        import zlib
        self.assertTrue(self.js("return window.quarvox.setBytes('05 a1 0f 07 f0 c3 0a b5').ok"))
        self.set_field("name", "song tone")
        fui = self.export_as("fui")
        version = fui[4] | fui[5] << 8
        features = fui[8:]
        block = b"INS2" + struct.pack("<I", 4 + len(features)) + struct.pack("<H", version) + bytes([fui[6], 0]) + features
        song = b"-Furnace module-" + struct.pack("<H", version) + b"\x55" * 40 + block
        for name, data in [("plain.fur", song), ("packed.fur", zlib.compress(song))]:
            with self.subTest(name):
                found = self.import_file(name, data)
                self.assertTrue(found["ok"], found["message"])
                self.assertEqual(found["tones"], [{"name": "song tone", "bytes": [5, 0xA1, 0x0F, 7, 0xF0, 0xC3, 0x0A, 0xB5]}])
        broken = bytearray(zlib.compress(song))
        broken[len(broken) // 2] ^= 0xFF
        found = self.import_file("broken.fur", bytes(broken))
        self.assertFalse(found["ok"])
        self.assertIn("damaged", found["message"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--group", choices=["contract", "render", "audio", "song", "formats"], required=True)
    ARGS, rest = parser.parse_known_args()
    case = {"contract": Contract, "render": Render, "audio": Audio, "song": Song, "formats": Formats}[ARGS.group]
    # The tests named after the options, or all of the group's.
    names = [name for name in rest if name.startswith("test_")]
    suite = unittest.TestSuite([case(name) for name in names]) if names else \
        unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
