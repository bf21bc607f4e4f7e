// The audio thread: the project's synthesizer at the chip's own rate, one
// output sample per chip sample: six times the whole chip's MO + RO, over
// 32768, the level of quarvox-render's and quarvox-play's WAV files (the
// silent chip's 36 is 216 / 32768).
//
// The main thread compiles quarvox.wasm and posts the WebAssembly.Module
// through the node's port; this scope has no fetch or text codecs, so the
// instance is used through its numeric calls only.
//
// Messages in: module, tone (eight bytes), channel (volume, sustain), note
// (a MIDI note on or off: each held note sounds on a channel of its own, up
// to nine), check (a render plan's words and its length). Messages out:
// ready, state (the peak of about the last 100 ms and the notes held),
// checked (the values a check computed).
//
// The song: song-load (a plain VGM log), song-play (from a frame, with the
// replaced tone and the parts muted), song-pause, song-resume, song-tone (the edited
// tone's bytes, taken at once by a playing replacement), song-mute,
// song-loop, and song-snapshots (the chips every few seconds of the song,
// made by the page's song worker: a seek goes on from the last one before
// its place). While a song plays it is the sound, sample for sample what
// quarvox-play --rate native writes, with the keys' notes played over it
// on the keys' own chip (nothing is added while no key sounds);
// song-ended says when it stops. Of several seeks queued only the last is
// played, and the state says what the last one cost (songSeekMs).

import { stubImports } from './imports.js';

const PEAK_BLOCKS = 39; // 39 x 128 samples at 49 716 Hz: about 100 ms
const STATE_EVERY = 12; // blocks between two state messages

const SCALE = 6 / 32768;
const YM2413_PARTS = (1 << 14) - 1; // the part bits of the YM2413's channels and drums
const SILENCE = 36 * SCALE;

// What the graph delivers after the synthesizer during a check, shared
// with the tap: both processors run in this one scope, and in one render
// quantum the tap runs after the node that feeds it.
let pendingTap = null;

class SynthProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.x = null;
    this.tone = [0, 0, 0, 0, 0, 0, 0, 0];
    this.volume = 0;
    this.sustain = false;
    this.instrument = 0;
    this.peaks = new Int32Array(PEAK_BLOCKS);
    this.block = 0;
    this.check = null;
    this.song = { loaded: false, playing: false, loop: false, replace: 0, mute: 0, first: 0, pass: 0,
      passes: 0, seekMs: 0 };
    this.pendingPlay = null; // the last song-play asked, played at the next quantum
    this.port.onmessage = (event) => this.receive(event.data);
  }

  receive(message) {
    switch (message.type) {
      case 'module': {
        const instance = new WebAssembly.Instance(message.module, stubImports(message.module));
        this.x = instance.exports;
        this.x._initialize?.();
        this.liveReset();
        this.port.postMessage({ type: 'ready' });
        break;
      }
      case 'tone': {
        // Only the bytes that changed go to the chip, one write each.
        const bytes = message.bytes.slice(0, 8);
        if (this.x) {
          bytes.forEach((value, reg) => {
            if (value !== this.tone[reg]) this.x.qv_live_tone(reg, value);
          });
        }
        this.tone = bytes;
        break;
      }
      case 'channel':
        this.volume = message.volume;
        this.sustain = message.sustain;
        this.instrument = message.instrument ?? 0;
        if (this.x) this.x.qv_live_channel(this.volume, this.sustain ? 1 : 0, this.instrument);
        break;
      case 'note':
        if (this.x) this.x.qv_live_note(message.midi, message.on ? 1 : 0);
        break;
      case 'song-load': {
        if (!this.x) break;
        const log = message.log;
        // The room first: making it can grow the memory, and a view of the
        // buffer from before would be detached.
        const at = this.x.qv_song_input(Math.max(log.length, 1));
        new Uint8Array(this.x.memory.buffer, at, log.length).set(log);
        this.song.loaded = this.x.qv_song_load() === 0;
        this.song.playing = false;
        break;
      }
      case 'song-play':
        this.pendingPlay = message; // a seek after it takes its place
        break;
      case 'song-snapshots': {
        if (!this.x) break;
        const size = this.x.qv_song_snapshot_size();
        const room = this.x.qv_song_snapshot_room(message.count);
        new Uint8Array(this.x.memory.buffer, room, message.count * size).set(message.data);
        this.x.qv_song_snapshot_take(room, message.count);
        break;
      }
      case 'song-pause':
        this.pendingPlay = null;
        this.song.playing = false;
        break;
      case 'song-resume':
        this.song.playing = this.song.loaded;
        break;
      case 'song-tone':
        if (!this.x) break;
        message.bytes.forEach((value, reg) => this.x.qv_song_set_tone(reg, value));
        if (this.pendingPlay) this.pendingPlay.tone = message.bytes;
        else if (this.song.playing) this.x.qv_song_retone();
        break;
      case 'song-mute':
        this.song.mute = message.mute;
        if (this.pendingPlay) this.pendingPlay.mute = message.mute;
        if (this.x) this.x.qv_song_mute(message.mute);
        break;
      case 'song-loop':
        this.song.loop = message.loop;
        if (this.pendingPlay) this.pendingPlay.loop = message.loop;
        break;
      case 'check': {
        if (!this.x) break;
        const words = message.words;
        new Int32Array(this.x.memory.buffer, this.x.qv_plan_words(), words.length).set(words);
        if (this.x.qv_plan_import() !== 0) {
          this.port.postMessage({ type: 'checked', error: 'the plan could not be read' });
          break;
        }
        this.check = { values: new Int16Array(message.length), done: 0, started: false };
        break;
      }
    }
  }

  // The song from a frame, as song-play asks: set up, then moved on to the
  // frame (from a snapshot when one is before it).
  startSong(message) {
    if (!this.x || !this.song.loaded) return;
    this.song.replace = message.replace;
    this.song.mute = message.mute;
    if (message.loop !== undefined) this.song.loop = message.loop;
    message.tone.forEach((value, reg) => this.x.qv_song_set_tone(reg, value));
    // Every chip set up to play, the parts muted after: a part can then
    // be heard again while the song plays.
    this.song.first = this.x.qv_song_start(message.replace, message.mute & YM2413_PARTS, 0);
    if (this.song.first < 0) return;
    this.x.qv_song_mute(message.mute);
    this.song.pass = 0;
    this.song.passes = 0;
    const began = Date.now();
    this.x.qv_song_skip(message.frame);
    this.song.seekMs = Date.now() - began;
    this.song.playing = true;
  }

  liveReset() {
    this.x.qv_live_reset();
    this.tone.forEach((value, reg) => this.x.qv_live_tone(reg, value));
    this.x.qv_live_channel(this.volume, this.sustain ? 1 : 0, this.instrument);
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    if (!this.x) {
      out.fill(SILENCE);
      return true;
    }
    if (this.pendingPlay && !this.check) {
      const message = this.pendingPlay;
      this.pendingPlay = null;
      this.startSong(message);
    }
    if (this.song.playing && !this.check) return this.playSong(out);
    let peak = 0;
    let n = 0;
    const check = this.check;
    if (check) {
      if (!check.started) {
        check.started = true;
        pendingTap = { start: currentFrame, output: new Float32Array(check.values.length) };
      }
      n = this.x.qv_plan_render(Math.min(out.length, check.values.length - check.done));
    } else {
      n = this.x.qv_live_render(out.length);
    }
    const values = new Int16Array(this.x.memory.buffer, this.x.qv_block(), n);
    const mix = new Int16Array(this.x.memory.buffer, this.x.qv_mix(), n);
    for (let i = 0; i < n; i++) {
      out[i] = mix[i] * SCALE;
      peak = Math.max(peak, Math.abs(values[i]));
    }
    out.fill(SILENCE, n);
    if (check) {
      check.values.set(values, check.done);
      check.done += n;
      if (check.done === check.values.length) {
        this.port.postMessage({ type: 'checked', values: check.values });
        this.check = null;
        this.liveReset();
      }
    }
    this.report(peak);
    return true;
  }

  // The song's next samples: WAV samples of six times MO + RO, over 32768.
  playSong(out) {
    let done = 0;
    let peak = 0;
    while (done < out.length) {
      const n = this.x.qv_song_next(1, out.length - done);
      if (n === 0) {
        // A loop follows the log's loop point, or starts again when it has none.
        if (!this.song.loop) break;
        const before = this.x.qv_song_frames_now();
        const after = this.x.qv_song_extend();
        if (after >= 0) {
          this.song.pass = after - before;
          this.song.passes++;
          continue;
        }
        this.song.first = this.x.qv_song_start(this.song.replace, this.song.mute & YM2413_PARTS, 0);
        this.song.pass = 0;
        if (this.song.first < 0) break;
        this.x.qv_song_mute(this.song.mute);
        continue;
      }
      const samples = new Int16Array(this.x.memory.buffer, this.x.qv_song_block(), n);
      for (let i = 0; i < n; i++) {
        out[done + i] = samples[i] / 32768;
        peak = Math.max(peak, Math.abs(samples[i]));
      }
      done += n;
    }
    if (done < out.length) {
      out.fill(SILENCE, done);
      this.song.playing = false;
      this.port.postMessage({ type: 'song-ended' });
    }
    // The keys over the song: their own chip's sound added, its silence
    // taken off, at the song's level.
    if (this.x.qv_live_voices() > 0 || this.x.qv_live_sounding() > 0) {
      const n = this.x.qv_live_render(out.length);
      const mix = new Int16Array(this.x.memory.buffer, this.x.qv_mix(), n);
      for (let i = 0; i < n; i++) {
        out[i] += mix[i] * SCALE - SILENCE;
        peak = Math.max(peak, Math.abs(Math.round(out[i] * 32768)));
      }
    }
    this.report(peak);
    return true;
  }

  // Where the play stands in the log: in a loop's later passes, the place
  // within the loop.
  songFrame() {
    const at = this.x.qv_song_position();
    const { first, pass } = this.song;
    if (!pass || at < first) return at;
    return first - pass + ((at - first) % pass);
  }

  report(peak) {
    this.peaks[this.block % PEAK_BLOCKS] = peak;
    if (++this.block % STATE_EVERY === 0) {
      this.port.postMessage({
        type: 'state', peak: Math.max(...this.peaks), voices: this.x.qv_live_voices(),
        sounding: this.x.qv_live_sounding(), songPlaying: this.song.playing,
        songFrame: this.songFrame(), songMute: this.song.mute, songPasses: this.song.passes,
        songSeekMs: this.song.seekMs, songReach: this.x.qv_song_snapshot_reach() });
    }
  }
}

// Passes its input on and, during a check, keeps what arrives.
class TapProcessor extends AudioWorkletProcessor {
  process(inputs, outputs) {
    const input = inputs[0][0];
    const out = outputs[0][0];
    if (input) out.set(input);
    else out.fill(0);
    const tap = pendingTap;
    if (tap && input && currentFrame >= tap.start) {
      const at = currentFrame - tap.start;
      const n = Math.min(input.length, tap.output.length - at);
      if (n > 0) tap.output.set(input.subarray(0, n), at);
      if (at + n >= tap.output.length) {
        this.port.postMessage({ type: 'tapped', output: tap.output });
        pendingTap = null;
      }
    }
    return true;
  }
}

registerProcessor('quarvox-synth', SynthProcessor);
registerProcessor('quarvox-tap', TapProcessor);
