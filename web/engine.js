// The project's code on the page: one instance of quarvox.wasm and its C
// API, with text in and out of the module's memory.
import { stubImports } from './imports.js';

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// The render options quarvox-render takes, as the words of the C API.
// The largest log the page takes: it holds the log, its schedule and the
// worklet's copy of both in the browser's memory.
export const SONG_MAX_BYTES = 256 * 1048576;

const RENDER_OPTIONS = ['registers', 'note', 'fnum', 'block', 'length', 'release', 'volume',
  'instrument'];

export class Engine {
  constructor(instance) {
    this.x = instance.exports;
    this.x._initialize?.();
  }

  static async load(url) {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
    const module = await WebAssembly.compile(await response.arrayBuffer());
    const instance = await WebAssembly.instantiate(module, stubImports(module));
    return { module, engine: new Engine(instance) };
  }

  memory() {
    return this.x.memory.buffer;
  }

  // Puts bytes (or a string, as UTF-8) in the input buffer; returns the count.
  input(data) {
    const bytes = typeof data === 'string' ? encoder.encode(data) : data;
    const at = this.x.qv_input(Math.max(bytes.length, 1));
    if (at === 0) throw new Error('out of memory');
    new Uint8Array(this.memory(), at, bytes.length).set(bytes);
    return bytes.length;
  }

  textBytes() {
    return new Uint8Array(this.memory(), this.x.qv_text(), this.x.qv_text_length()).slice();
  }

  text() {
    return decoder.decode(this.textBytes());
  }

  message() {
    return this.cString(this.x.qv_message());
  }

  cString(at) {
    const memory = new Uint8Array(this.memory());
    let end = at;
    while (memory[end] !== 0) end++;
    return decoder.decode(memory.subarray(at, end));
  }

  // A tone file: { ok: true } or { ok: false, report, message }, the tone
  // unchanged on failure.
  readTone(data) {
    const n = this.input(data);
    if (this.x.qv_read_tone(n) === 0) return { ok: true };
    return { ok: false, report: this.text(), message: this.message() };
  }

  // Register bytes in any form quarvox-decode reads.
  readBytes(data) {
    const n = this.input(data);
    if (this.x.qv_read_bytes(n) === 0) return { ok: true };
    return { ok: false, message: this.message() };
  }

  registerList() {
    this.x.qv_register_list();
    return this.text();
  }

  toneText() {
    this.x.qv_tone_text();
    return this.text();
  }

  registers() {
    return Array.from({ length: 8 }, (_, i) => this.x.qv_register(i));
  }

  hex() {
    return this.registers().map((b) => b.toString(16).padStart(2, '0')).join('');
  }

  // The 24 fields in the tone file's order: { name: 'mod.TL', max, value }.
  fields() {
    const list = [];
    for (let i = 0; i < this.x.qv_value_count(); i++) {
      const op = this.x.qv_value_operator(i) === 0 ? 'mod' : 'car';
      list.push({
        name: `${op}.${this.cString(this.x.qv_value_name(i))}`,
        max: this.x.qv_value_max(i),
        value: this.x.qv_value(i),
      });
    }
    return list;
  }

  setValue(index, value) {
    return this.x.qv_set_value(index, value) === 0;
  }

  // Sets up a render of quarvox-render's options; throws with its reason.
  prepare(opts = {}) {
    const words = [];
    for (const key of RENDER_OPTIONS) {
      if (opts[key] !== undefined && opts[key] !== null) words.push(key, String(opts[key]));
    }
    if (opts.sustain) words.push('sustain', '1');
    const n = this.input(words.map((w) => w + '\0').join(''));
    if (this.x.qv_render_prepare(n) !== 0) throw new Error(this.message());
  }

  // The values quarvox-render --format raw writes (the whole chip's MO + RO
  // of each frame); with format 'o' those of --format o (the carrier's output
  // O, of a render of one channel); with format 'wav' the bytes of its WAV at
  // the chip's rate.
  render(opts = {}) {
    this.prepare(opts);
    const wav = opts.format === 'wav';
    const format = wav ? 1 : opts.format === 'o' ? 2 : 0;
    const length = this.x.qv_render_length();
    const values = new Int16Array(length);
    for (let done = 0; ;) {
      const n = this.x.qv_render_next(format);
      if (n < 0) throw new Error('--format o is the output O of one channel: chords, instruments and drums play on several');
      if (n === 0) break;
      values.set(new Int16Array(this.memory(), this.x.qv_block(), n), done);
      done += n;
    }
    if (!wav) return values;
    this.x.qv_wav_header();
    const header = this.textBytes();
    const file = new Uint8Array(header.length + 2 * length);
    file.set(header);
    // The samples little-endian, whatever the machine's order.
    const view = new DataView(file.buffer);
    for (let i = 0; i < length; i++) view.setInt16(header.length + 2 * i, values[i], true);
    return file;
  }

  // The picture of a render as SVG text.
  plot(opts = {}) {
    this.prepare(opts);
    if (this.x.qv_plot() !== 0) throw new Error('no render to draw');
    return this.text();
  }

  // The prepared plan as numbers for the worklet's instance.
  planWords(opts = {}) {
    this.prepare(opts);
    const n = this.x.qv_plan_export();
    return new Int32Array(this.memory(), this.x.qv_plan_words(), n).slice();
  }

  midiPitch(midi) {
    return this.x.qv_midi_pitch(midi);
  }

  // ---- every format quarvox-convert reads and writes ----

  // A file read as quarvox-convert reads it: { status, tones: [{ name,
  // bytes }], notes: [{ error, text }], report }.
  // With rom, an instrument of a ROM preset gives the preset's tone
  // (quarvox-convert --rom).
  importFile(name, bytes, rom = false) {
    const nameBytes = encoder.encode(name);
    const at = this.x.qv_formats_input(nameBytes.length + bytes.length);
    const memory = new Uint8Array(this.memory(), at, nameBytes.length + bytes.length);
    memory.set(nameBytes);
    memory.set(bytes, nameBytes.length);
    this.x.qv_import_file(nameBytes.length, bytes.length, rom ? 1 : 0);
    return JSON.parse(decoder.decode(this.formatsText()));
  }

  // The bytes quarvox-convert --to FORMAT writes for the tone `bytes` named
  // `name`; throws with the reason.
  exportTone(format, name, bytes) {
    const f = encoder.encode(format);
    const n = encoder.encode(name);
    const at = this.x.qv_formats_input(f.length + n.length + 8);
    const memory = new Uint8Array(this.memory(), at, f.length + n.length + 8);
    memory.set(f);
    memory.set(n, f.length);
    memory.set(bytes, f.length + n.length);
    const status = this.x.qv_export_tone(f.length, n.length);
    const out = this.formatsText();
    if (status !== 0) throw new Error(decoder.decode(out));
    return out;
  }

  // The extension quarvox-convert gives a file of `format`, with its dot.
  formatExtension(format) {
    const f = encoder.encode(format);
    new Uint8Array(this.memory(), this.x.qv_formats_input(f.length), f.length).set(f);
    return this.cString(this.x.qv_format_extension(f.length));
  }

  formatsText() {
    return new Uint8Array(this.memory(), this.x.qv_formats_text(), this.x.qv_formats_text_length()).slice();
  }

  // ---- the song: a VGM log on the whole chip, as quarvox-play plays it ----

  // Loads a plain log; { ok, frames, rate, tones, message }, the tones as
  // quarvox-rip numbers them (from 1).
  songLoad(bytes) {
    if (bytes.length > SONG_MAX_BYTES) {
      return { ok: false, message: `a log of ${(bytes.length / 1048576).toFixed(1)} MB: the page holds logs of up to ${SONG_MAX_BYTES / 1048576} MB (quarvox-play plays any)` };
    }
    const at = this.x.qv_song_input(Math.max(bytes.length, 1));
    if (at === 0) return { ok: false, message: 'the page has no room for this log' };
    new Uint8Array(this.memory(), at, bytes.length).set(bytes);
    if (this.x.qv_song_load() !== 0) return { ok: false, message: this.cString(this.x.qv_song_message()) };
    const tones = [];
    for (let i = 0; i < this.x.qv_song_tone_count(); i++) {
      const channels = [];
      const bits = this.x.qv_song_tone(i, 8);
      for (let ch = 0; ch < 9; ch++) if (bits & (1 << ch)) channels.push(ch);
      tones.push({
        index: i + 1,
        bytes: Array.from({ length: 8 }, (_, r) => this.x.qv_song_tone(i, r)),
        keyOns: this.x.qv_song_tone(i, 9),
        channels,
        firstSeconds: this.x.qv_song_tone(i, 10) / 44100,
      });
    }
    return {
      ok: true, frames: this.x.qv_song_frames(), rate: this.x.qv_song_rate(), tones,
      otherChips: this.x.qv_song_other_chips() === 1,
    };
  }

  // quarvox-play's part names (a list or an array of words) as part bits.
  // An empty list (no box ticked) leaves every part heard.
  songParts(list) {
    if (list === undefined || list === null) return 0;
    const text = Array.isArray(list) ? list.join(',') : String(list);
    if (text.trim() === '') return 0;
    const bytes = encoder.encode(text);
    if (bytes.length > 511) throw new Error(`invalid parts '${text}'`);
    const at = this.x.qv_song_parts_input();
    new Uint8Array(this.memory(), at, bytes.length + 1).set([...bytes, 0]);
    const bits = this.x.qv_song_parts(bytes.length);
    if (bits < 0) throw new Error(`invalid parts '${text}'`);
    return bits;
  }

  // The edited tone's bytes for a replacement.
  songTone(bytes) {
    bytes.forEach((value, reg) => this.x.qv_song_set_tone(reg, value));
  }

  // Sets up a play as quarvox-play's --replace, --mute, --solo, --length
  // and --loops: opts.replace { index, bytes }, opts.mute and opts.solo
  // (part names), opts.length (frames), opts.loops (passes of the log's
  // loop after the first). Returns the frames it puts out.
  songStart(opts = {}) {
    const all = (1 << 26) - 1;
    let mute = this.songParts(opts.mute);
    if (opts.solo !== undefined && opts.solo !== null) mute |= all & ~this.songParts(opts.solo);
    const replace = opts.replace ? Number(opts.replace.index) : 0;
    if (opts.replace) this.songTone(toneBytes(opts.replace.bytes));
    let frames = this.x.qv_song_start(replace, mute, opts.length ?? 0);
    for (let pass = 0; pass < (opts.loops ?? 0) && frames >= 0; pass++) frames = this.x.qv_song_extend();
    if (frames < 0) throw new Error(this.cString(this.x.qv_song_message()));
    return frames;
  }

  // The play's values: 'raw' (MO + RO), 'frames' (13 a frame) or 'wav';
  // from opts.from (a frame) on when it is given.
  // opts.edit { at, bytes }: the replaced tone edited at frame `at`, as an
  // edit reaches the song while it plays.
  songRender(opts = {}) {
    let frames = this.songStart(opts);
    // opts.from: frames played and not put out first, as a seek does.
    if (opts.from) frames -= this.x.qv_song_skip(Math.min(opts.from, frames));
    let editAt = opts.edit && opts.replace ? Math.max(0, Number(opts.edit.at) - (opts.from ?? 0)) : -1;
    const format = opts.format ?? 'raw';
    const code = format === 'frames' ? 2 : format === 'wav' ? 1 : 0;
    const width = code === 2 ? 13 : 1;
    let header = new Uint8Array(0);
    if (code === 1) {
      if (this.x.qv_song_wav_header() !== 0) throw new Error(this.cString(this.x.qv_song_message()));
      header = new Uint8Array(this.memory(), this.x.qv_song_header(), 44).slice();
    }
    const values = new Int16Array(frames * width);
    for (let done = 0; ;) {
      if (editAt === done / width) {
        this.songTone(toneBytes(opts.edit.bytes));
        if (this.x.qv_song_retone() !== 0) throw new Error(this.cString(this.x.qv_song_message()));
        editAt = -1;
      }
      const most = editAt > done / width ? Math.min(4096, editAt - done / width) : 4096;
      const n = this.x.qv_song_next(code, most);
      if (n < 0) throw new Error(this.cString(this.x.qv_song_message()));
      if (n === 0) break;
      values.set(new Int16Array(this.memory(), this.x.qv_song_block(), n * width), done);
      done += n * width;
    }
    if (code !== 1) return values;
    const file = new Uint8Array(header.length + 2 * values.length);
    file.set(header);
    const view = new DataView(file.buffer);
    for (let i = 0; i < values.length; i++) view.setInt16(header.length + 2 * i, values[i], true);
    return file;
  }

  // Snapshots another instance made of this log (bytes as both hold them):
  // a render from a frame goes on from the last one before it.
  songTakeSnapshots(data, count) {
    const size = this.x.qv_song_snapshot_size();
    const room = this.x.qv_song_snapshot_room(count);
    new Uint8Array(this.memory(), room, count * size).set(data);
    return this.x.qv_song_snapshot_take(room, count);
  }

  // The log written again with the replacement (quarvox-play --format vgm).
  songWriteLog(replace) {
    const index = replace ? Number(replace.index) : 0;
    if (replace) this.songTone(toneBytes(replace.bytes));
    if (this.x.qv_song_write_log(index) !== 0) throw new Error(this.cString(this.x.qv_song_message()));
    return new Uint8Array(this.memory(), this.x.qv_song_written(), this.x.qv_song_written_length()).slice();
  }

  // The log's notes for its picture: { frame, row, instrument } each.
  songNotes() {
    const n = this.x.qv_song_notes();
    const data = new Int32Array(this.memory(), this.x.qv_song_notes_data(), 3 * n);
    const notes = [];
    for (let i = 0; i < n; i++) notes.push({ frame: data[3 * i], row: data[3 * i + 1], instrument: data[3 * i + 2] });
    return notes;
  }
}

// Eight register bytes from an array, or from text of eight hex pairs
// ("31 31 17 06 D3 E1 BB EB", "$31,$31,...").
export function toneBytes(bytes) {
  if (typeof bytes === 'string') {
    const pairs = bytes.replace(/0x|\$/gi, ' ').match(/[0-9a-f]{1,2}/gi) ?? [];
    bytes = pairs.map((p) => parseInt(p, 16));
  }
  const list = Array.from(bytes ?? [], Number);
  if (list.length !== 8 || list.some((b) => !(b >= 0 && b <= 255))) {
    throw new Error('a replacement tone is eight register bytes');
  }
  return list;
}
