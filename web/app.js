// The tone editor: the controls, the listings, the picture, the keys and the
// link over one Engine, and the live sound through the audio worklet.
import { Engine } from './engine.js';
import { createSong } from './song.js';

const DEFAULT_TONE = '61 32 60 15 f0 c3 47 25';
const COMPUTER_KEYS = 'awsedftgyhujk'; // C4 (MIDI 60) up to C5 (72)
const FIRST_KEY = 60;
const CHIP_RATE = 49716;

const DESCRIPTIONS = {
  TL: 'total level', FB: 'feedback', AR: 'attack rate', DR: 'decay rate',
  SL: 'sustain level', RR: 'release rate', KL: 'key scale level', ML: 'frequency multiple',
  AM: 'tremolo', PM: 'vibrato', EG: 'sustained envelope', KR: 'key scale rate',
  WF: 'half-wave',
};
const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

const $ = (selector) => document.querySelector(selector);
let engine = null;
let wasmModule = null;
let song = null;
let fields = [];
const inputs = [];

// ---- the view ------------------------------------------------------------

function showStatus(text) {
  $('#status').textContent = text;
}

function showError(text) {
  const box = $('[data-out="error"]');
  box.textContent = text;
  box.hidden = text === '';
}

function registerList() {
  return engine.registerList().replace(/\s+$/, '');
}

// The picture is drawn by a worker: one request at a time, and of the
// requests made meanwhile only the newest, so that the page never waits for
// a long render and the picture shows the tone last edited.
let plotWorker = null;
let plotBusy = false;
let plotWanted = false;
let plotId = 0;

function schedulePlot() {
  plotWanted = true;
  if (!plotBusy && plotWorker) drawPlot();
}

function drawPlot() {
  plotWanted = false;
  plotBusy = true;
  plotWorker.postMessage({ id: ++plotId, hex: engine.hex(), opts: settings() });
}

function plotDrawn(event) {
  const box = $('#settings-error');
  const { svg, error } = event.data;
  if (error === undefined) {
    $('[data-out="plot"]').innerHTML = svg;
    box.hidden = true;
    box.textContent = '';
  } else {
    box.textContent = error;
    box.hidden = false;
  }
  $('[data-out="plot"]').dataset.drawn = String(event.data.id);
  plotBusy = false;
  if (plotWanted) drawPlot();
}

function startPlotWorker() {
  plotWorker = new Worker(new URL('plot-worker.js', import.meta.url), { type: 'module' });
  plotWorker.onmessage = plotDrawn;
  plotWorker.postMessage({ module: wasmModule });
}

// Everything that follows the tone: controls, listings, link, sound, picture.
function refresh() {
  fields = engine.fields();
  fields.forEach((f, i) => {
    const input = inputs[i];
    if (input.type === 'checkbox') input.checked = f.value === 1;
    else input.value = String(f.value);
    const shown = input.parentElement.querySelector('output');
    if (shown) shown.textContent = String(f.value);
  });
  $('[data-out="bytes"]').textContent = registerList();
  $('[data-out="tone-text"]').textContent = engine.toneText();
  writeLink();
  audio.send({ type: 'tone', bytes: engine.registers() });
  song?.toneEdited(engine.registers());
  schedulePlot();
}

// The tone in the link, without a history entry. The browser ignores
// history writes past about 200 in 10 s, which a dragged slider can reach:
// after LINK_BURST writes within 10 s they come at most one per LINK_GAP ms,
// the last one always written.
const LINK_BURST = 80;
const LINK_GAP = 125;
const linkWrites = [];
let linkTimer = null;

function writeLink() {
  const hash = `#r=${engine.hex()}`;
  if (linkTimer !== null) return; // the timer writes the newest tone
  const now = performance.now();
  while (linkWrites.length && now - linkWrites[0] >= 10000) linkWrites.shift();
  const last = linkWrites[linkWrites.length - 1] ?? -Infinity;
  const wait = linkWrites.length < LINK_BURST ? 0 : LINK_GAP - (now - last);
  if (wait > 0) {
    linkTimer = setTimeout(() => {
      linkTimer = null;
      writeLink();
    }, wait);
    return;
  }
  if (location.hash !== hash) {
    history.replaceState(null, '', hash);
    linkWrites.push(now);
  }
}

function buildFields() {
  engine.fields().forEach((f, i) => {
    const [op, name] = f.name.split('.');
    const row = document.createElement('label');
    row.className = 'field';
    const caption = document.createElement('span');
    caption.innerHTML = `<abbr>${name}</abbr> <span class="meaning">${DESCRIPTIONS[name]}</span>`;
    caption.className = 'name';
    const input = document.createElement('input');
    input.dataset.field = f.name;
    input.setAttribute('aria-label', `${op === 'mod' ? 'Modulator' : 'Carrier'} ${name}, ${DESCRIPTIONS[name]}`);
    row.append(caption, input);
    if (f.max === 1) {
      input.type = 'checkbox';
      input.addEventListener('change', () => edit(i, input.checked ? 1 : 0));
      input.addEventListener('input', () => edit(i, input.checked ? 1 : 0));
    } else {
      input.type = 'range';
      input.min = '0';
      input.max = String(f.max);
      input.step = '1';
      const shown = document.createElement('output');
      // A step down and up beside the slider: a fine step on a phone, where
      // a slider's step is a few pixels.
      const steps = document.createElement('span');
      steps.className = 'steps';
      for (const [text, by] of [['−', -1], ['+', 1]]) {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = text;
        button.dataset.step = `${f.name}${by < 0 ? '-' : '+'}`;
        button.setAttribute('aria-label', `${op === 'mod' ? 'Modulator' : 'Carrier'} ${name} one ${by < 0 ? 'down' : 'up'}`);
        button.addEventListener('click', (event) => {
          event.preventDefault();
          edit(i, Math.max(0, Math.min(f.max, Number(input.value) + by)));
        });
        steps.append(button);
      }
      row.append(shown, steps);
      const take = () => edit(i, Number(input.value));
      input.addEventListener('input', take);
      input.addEventListener('change', take);
    }
    inputs.push(input);
    $(`#${op}`).append(row);
  });
}

function edit(index, value) {
  if (fields[index] && fields[index].value === value) return;
  if (engine.setValue(index, value)) {
    showError('');
    refresh();
  }
}

// ---- reading tones -------------------------------------------------------

function failedTone(result) {
  showError(`Error.\n${result.report}\n${result.message}`);
}

function setTone(text) {
  const result = engine.readTone(text);
  if (!result.ok) {
    failedTone(result);
    return { ok: false, report: result.report, message: result.message };
  }
  showError('');
  refresh();
  return { ok: true, bytes: registerList() };
}

function setBytes(text) {
  const result = engine.readBytes(text);
  if (!result.ok) {
    showError(`Error.\n${result.message}`);
    return { ok: false, report: '', message: result.message };
  }
  showError('');
  refresh();
  return { ok: true, bytes: registerList() };
}

// A pasted or opened file: a tone file, else register bytes, else (for an
// opened file) any format quarvox-convert reads, else the tone reader's
// report.
async function importData(data, name = null) {
  showImport(null);
  // A text of several tones is listed to pick from, with their names.
  const text = typeof data === 'string' ? data : null;
  const bytes = text !== null ? new TextEncoder().encode(text) : new Uint8Array(data);
  const many = engine.importFile(name ?? 'the pasted text', bytes);
  if (many.status === 0 && many.tones.length > 1) {
    await importFile(name ?? 'the pasted text', bytes);
    return;
  }
  const tone = engine.readTone(data);
  if (tone.ok) {
    showError('');
    refresh();
    return;
  }
  if (engine.readBytes(data).ok) {
    showError('');
    refresh();
    return;
  }
  if (name !== null) {
    importFile(name, data);
    return;
  }
  failedTone(tone);
}

// A compressed Furnace song (a zlib stream) inflated by the browser; other
// bytes as they are.
async function inflatedSong(bytes) {
  if (bytes.length < 2 || bytes[0] !== 0x78 || ((bytes[0] << 8) | bytes[1]) % 31 !== 0) return bytes;
  try {
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate'));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  } catch {
    return null;
  }
}

// Any file quarvox-convert reads: { ok, tones, warnings, message }; the
// first tone (or the `pick`-th, from 1) goes into the editor.
let lastImport = null; // the last file imported, taken again when "ROM presets as tones" changes

async function importFile(name, data, pick = 1) {
  lastImport = { name, data };
  let bytes = typeof data === 'string' ? new TextEncoder().encode(data) : new Uint8Array(data);
  const inflated = await inflatedSong(bytes);
  if (inflated === null) {
    const message = `${name}: the compressed song is damaged`;
    showError(`Error.\n${message}`);
    showImport(null);
    return { ok: false, tones: [], warnings: [], message };
  }
  bytes = inflated;
  const found = engine.importFile(name, bytes, $('[data-field="import-rom"]').checked);
  const warnings = found.notes.filter((n) => !n.error).map((n) => n.text);
  const errors = found.notes.filter((n) => n.error).map((n) => n.text);
  const tones = found.tones.map((t) => ({ name: t.name, bytes: t.bytes }));
  const ok = found.status === 0 && tones.length > 0;
  const message = errors.join('\n') || (tones.length === 0 ? `${name}: no tone to take` : '');
  if (tones.length > 0) {
    const chosen = tones[Math.min(Math.max(1, pick), tones.length) - 1];
    loadImported(chosen);
  }
  if (errors.length > 0) showError(`Error.\n${found.report}${errors.join('\n')}`);
  else if (tones.length > 0) showError('');
  else showError(`Error.\n${message}`);
  showImport({ tones, warnings });
  return { ok, tones, warnings, message };
}

function loadImported(tone) {
  engine.readBytes(tone.bytes.map((b) => b.toString(16).padStart(2, '0')).join(''));
  $('[data-field="name"]').value = tone.name;
  refresh();
}

// The warnings of the last import, and its tones to pick from when it held
// several.
function showImport(found) {
  const list = $('[data-out="import-warnings"]');
  const picks = $('[data-out="import-tones"]');
  list.replaceChildren();
  picks.replaceChildren();
  list.hidden = !found || found.warnings.length === 0;
  picks.hidden = !found || found.tones.length < 2;
  if (!found) return;
  for (const text of found.warnings) {
    const item = document.createElement('li');
    item.textContent = `warning: ${text}`;
    list.append(item);
  }
  if (found.tones.length < 2) return;
  found.tones.forEach((tone, i) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.importTone = String(i + 1);
    button.textContent = `${i + 1}: ${tone.name}`;
    button.addEventListener('click', () => loadImported(tone));
    picks.append(button);
  });
}

// The formats quarvox-convert writes, each a button export-F.
const EXPORT_FORMATS = ['fui', 'dmp', 'mgsdrv', 'c', 'asm', 'bas', 'text', 'list', 'y'];

function toneName() {
  return $('[data-field="name"]').value;
}

function exportAs(format) {
  return engine.exportTone(format, toneName(), engine.registers());
}

// ---- render settings and exports -----------------------------------------

// The render of the WAV and the picture: the settings above, played by what
// "Keys play" chooses (a ROM instrument; the drum kit plays its five drums).
function settings() {
  const choice = $('[data-field="instrument"]').value;
  const rom = Number(/^rom(\d+)$/.exec(choice)?.[1] ?? 0);
  return {
    note: choice === 'drums' ? 'bd,sd,tom,tc,hh' : $('#set-note').value.trim() || 'A4',
    length: $('#set-length').value.trim() || '1s',
    release: $('#set-release').value.trim() || '0.5s',
    volume: $('#set-volume').value.trim() || '0',
    sustain: $('#set-sustain').checked,
    ...(rom > 0 ? { instrument: rom } : {}),
  };
}

function download(name, type, data) {
  const url = URL.createObjectURL(new Blob([data], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function exportWav() {
  try {
    download(`tone-${engine.hex()}.wav`, 'audio/wav', engine.render({ ...settings(), format: 'wav' }));
  } catch (error) {
    const box = $('#settings-error');
    box.textContent = error.message;
    box.hidden = false;
  }
}

// ---- sound ---------------------------------------------------------------

const audio = {
  context: null,
  synth: null,
  starting: null,
  peak: 0,
  pending: new Map(), // what the worklet has yet to answer
  held: [], // MIDI notes held, each sounding on a channel of its own (up to nine)
  voices: 0, // the notes the audio thread holds
  sounding: 0, // its channels sounding

  send(message) {
    this.synth?.port.postMessage(message);
  },

  start() {
    this.starting ??= this.open().catch((error) => {
      this.starting = null;
      throw error;
    });
    return this.starting.then(() => ({
      sampleRate: this.context.sampleRate,
      baseLatency: this.context.baseLatency,
      outputLatency: this.context.outputLatency,
    }));
  },

  async open() {
    const context = new AudioContext({ sampleRate: CHIP_RATE, latencyHint: 'interactive' });
    await context.audioWorklet.addModule('worklet.js');
    const synth = new AudioWorkletNode(context, 'quarvox-synth', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [1],
    });
    const tap = new AudioWorkletNode(context, 'quarvox-tap', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
      channelCount: 1, channelCountMode: 'explicit',
    });
    synth.connect(tap).connect(context.destination);
    const ready = new Promise((resolve) => this.pending.set('ready', resolve));
    synth.port.onmessage = (event) => this.receive(event.data);
    tap.port.onmessage = (event) => this.receive(event.data);
    synth.port.postMessage({ type: 'module', module: wasmModule });
    this.context = context;
    this.synth = synth;
    await ready;
    this.send({ type: 'tone', bytes: engine.registers() });
    this.sendChannel();
    for (const midi of this.held) this.send({ type: 'note', midi, on: true });
    await context.resume();
    $('[data-action="audio-start"]').textContent = 'Sound on';
  },

  receive(message) {
    if (message.type === 'state' || message.type === 'song-ended') song?.heard(message);
    if (message.type === 'state') {
      this.peak = message.peak;
      this.voices = message.voices;
      this.sounding = message.sounding;
      return;
    }
    const resolve = this.pending.get(message.type);
    if (resolve) {
      this.pending.delete(message.type);
      resolve(message);
    }
  },

  sendChannel() {
    const s = settings();
    const volume = Math.min(15, Math.max(0, Math.trunc(Number(s.volume)) || 0));
    // The keys' instrument: the user tone (0), ROM instrument 1-15, or the
    // drums (16).
    const choice = $('[data-field="instrument"]').value;
    const instrument = choice === 'drums' ? 16 : Number(/^rom(\d+)$/.exec(choice)?.[1] ?? 0);
    this.send({ type: 'channel', volume, sustain: s.sustain, instrument });
  },

  state() {
    return {
      running: this.context?.state === 'running', held: [...this.held], peak: this.peak,
      voices: this.voices, sounding: this.sounding,
    };
  },

  press(midi) {
    if (engine.midiPitch(midi) < 0) return;
    this.held = this.held.filter((m) => m !== midi);
    this.held.push(midi);
    this.send({ type: 'note', midi, on: true });
    markKey(midi, true);
    song?.keyPlayed();
    if (!this.context) this.start().catch(() => showStatus('Press "Start sound" to hear the keys.'));
  },

  release(midi) {
    if (!this.held.includes(midi)) return;
    this.held = this.held.filter((m) => m !== midi);
    markKey(midi, false);
    this.send({ type: 'note', midi, on: false });
  },

  // Plays a render plan from reset and returns what the worklet computed
  // and what the graph delivered after it.
  async check(opts = {}) {
    const words = engine.planWords(opts);
    const length = engine.x.qv_render_length();
    await this.start();
    const began = performance.now();
    const checked = new Promise((resolve) => this.pending.set('checked', resolve));
    const tapped = new Promise((resolve) => this.pending.set('tapped', resolve));
    this.send({ type: 'check', words, length });
    const [c, t] = await Promise.all([checked, tapped]);
    if (c.error) throw new Error(c.error);
    return {
      values: c.values, output: t.output, sampleRate: this.context.sampleRate,
      elapsedMs: performance.now() - began,
    };
  },
};

function markKey(midi, down) {
  document.querySelector(`[data-note="${midi}"]`)?.classList.toggle('down', down);
}

function buildKeys() {
  const keys = $('.keys');
  for (let i = 0; i < COMPUTER_KEYS.length; i++) {
    const midi = FIRST_KEY + i;
    const name = `${NOTE_NAMES[midi % 12]}${Math.floor(midi / 12) - 1}`;
    const key = document.createElement('button');
    key.type = 'button';
    key.dataset.note = String(midi);
    key.className = name.includes('#') ? 'key black' : 'key white';
    key.setAttribute('aria-label', `${name} (key ${COMPUTER_KEYS[i]})`);
    key.innerHTML = `<span>${name}</span><kbd>${COMPUTER_KEYS[i]}</kbd>`;
    key.addEventListener('pointerdown', (event) => {
      event.preventDefault();
      key.focus();
      audio.press(midi);
    });
    for (const type of ['pointerup', 'pointerleave', 'pointercancel']) {
      key.addEventListener(type, () => audio.release(midi));
    }
    key.addEventListener('keydown', (event) => {
      if ((event.key === ' ' || event.key === 'Enter') && !event.repeat) {
        event.preventDefault();
        audio.press(midi);
      }
    });
    key.addEventListener('keyup', (event) => {
      if (event.key === ' ' || event.key === 'Enter') audio.release(midi);
    });
    keys.append(key);
  }
}

function typingIn(target) {
  if (target.isContentEditable || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
  return target.tagName === 'INPUT' && !['range', 'checkbox', 'button', 'file'].includes(target.type);
}

function computerKey(event, down) {
  if (event.ctrlKey || event.metaKey || event.altKey || typingIn(event.target)) return;
  const index = COMPUTER_KEYS.indexOf(event.key.toLowerCase());
  if (index < 0 || event.key.length !== 1) return;
  event.preventDefault();
  if (down && !event.repeat) audio.press(FIRST_KEY + index);
  if (!down) audio.release(FIRST_KEY + index);
}

// Note-on (velocity above 0) plays, note-off or velocity 0 releases, on any
// channel.
function midiMessage(event) {
  const [status, note, velocity] = event.data;
  const kind = status & 0xf0;
  if (kind === 0x90 && velocity > 0) audio.press(note);
  else if (kind === 0x80 || kind === 0x90) audio.release(note);
}

function listenToMidi() {
  if (!navigator.requestMIDIAccess) return;
  navigator.requestMIDIAccess().then((access) => {
    const bind = () => {
      for (const input of access.inputs.values()) input.onmidimessage = midiMessage;
    };
    bind();
    access.onstatechange = bind;
  }, () => {});
}

// ---- start ---------------------------------------------------------------

// The tone of the link's hash, on load (`first`) and when only the hash
// changes. A hash that holds no tone says so; on load the default tone is
// opened, later the tone shown stays.
function toneFromLink(first) {
  if (location.hash === '' || location.hash === '#') {
    if (first) engine.readBytes(DEFAULT_TONE);
    return;
  }
  const match = /^#r=([0-9a-f]{16})$/i.exec(location.hash);
  if (match && engine.readBytes(match[1]).ok) {
    showError('');
    if (!first) refresh();
    return;
  }
  if (first) engine.readBytes(DEFAULT_TONE);
  showError(`The link holds no tone (${location.hash.slice(0, 40)}): a tone link ends in #r= ` +
    `and the 16 hexadecimal digits of $00-$07. ${first ? 'The default tone is open.' : 'The tone shown stays.'}`);
}

// The link of the tone shown, to the clipboard where the browser allows it.
async function copyLink() {
  writeLink();
  try {
    await navigator.clipboard.writeText(location.href);
    showStatus('The link to this tone is copied.');
  } catch {
    showStatus(`Copy this link: ${location.href}`);
  }
}

function wire() {
  $('[data-action="import-text"]').addEventListener('click', () => importData($('#paste').value));
  $('[data-in="tone-file"]').addEventListener('change', async (event) => {
    const file = event.target.files[0];
    if (file) importData(new Uint8Array(await file.arrayBuffer()), file.name);
    event.target.value = '';
  });
  $('[data-action="export-text"]').addEventListener('click', () =>
    download(`tone-${engine.hex()}.txt`, 'text/plain', engine.toneText()));
  $('[data-action="export-bytes"]').addEventListener('click', () =>
    download(`tone-${engine.hex()}-registers.txt`, 'text/plain', engine.registerList()));
  $('[data-action="export-wav"]').addEventListener('click', exportWav);
  $('[data-action="copy-link"]').addEventListener('click', copyLink);
  for (const format of EXPORT_FORMATS) {
    const button = $(`[data-action="export-${format}"]`);
    if (!button || format === 'text') continue; // export-text is the decoder's tone text
    button.addEventListener('click', () => {
      try {
        const name = toneName().replace(/[\/\\]/g, '_') || 'tone';
        const extension = engine.formatExtension(format) || '.txt';
        download(`${name}${format === 'list' || format === 'y' ? `-${format}` : ''}${extension}`,
          'application/octet-stream', exportAs(format));
      } catch (error) {
        showError(`Error.\n${error.message}`);
      }
    });
  }
  window.addEventListener('hashchange', () => toneFromLink(false));
  $('[data-action="audio-start"]').addEventListener('click', () =>
    audio.start().catch((error) => showStatus(`No sound: ${error.message}`)));
  // Chosen, the instrument goes to the keys, the WAV and the picture, and
  // the computer keys play again at once (the list lets go of them).
  $('[data-field="import-rom"]').addEventListener('change', () => {
    if (lastImport) importFile(lastImport.name, lastImport.data);
  });
  $('[data-field="instrument"]').addEventListener('change', (event) => {
    audio.sendChannel();
    schedulePlot();
    event.target.blur();
  });
  for (const id of ['#set-note', '#set-length', '#set-release', '#set-volume', '#set-sustain']) {
    $(id).addEventListener('input', () => {
      audio.sendChannel();
      schedulePlot();
    });
  }
  document.addEventListener('keydown', (event) => computerKey(event, true));
  document.addEventListener('keyup', (event) => computerKey(event, false));
  window.addEventListener('blur', () => [...audio.held].forEach((m) => audio.release(m)));
}

async function main() {
  ({ module: wasmModule, engine } = await Engine.load(new URL('quarvox.wasm', import.meta.url)));
  startPlotWorker();
  buildFields();
  buildKeys();
  toneFromLink(true);
  song = createSong({
    engine,
    module: wasmModule,
    audio,
    loadTone: (bytes) => {
      engine.readBytes(bytes.map((b) => b.toString(16).padStart(2, '0')).join(''));
      showError('');
      refresh();
    },
    editedTone: () => engine.registers(),
    download,
    dropTone: (bytes, name) => importData(bytes, name),
  });
  wire();
  song.wire();
  refresh();
  listenToMidi();
  showStatus('Ready. Edit the tone, then play the keys.');
  window.quarvox = {
    setTone,
    setBytes,
    getTone: () => engine.toneText(),
    getBytes: registerList,
    render: (opts = {}) => engine.render(opts),
    audio: {
      start: () => audio.start(),
      state: () => audio.state(),
      check: (opts) => audio.check(opts),
    },
    song: song.api,
    importFile: (name, bytes) => importFile(name, bytes),
    exportAs: (format) => Promise.resolve().then(() => exportAs(format)),
  };
}

main().catch((error) => showStatus(`The synthesizer could not be loaded: ${error.message}`));
