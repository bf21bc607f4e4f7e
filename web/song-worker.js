// The song's work off the page's thread, on an instance of quarvox.wasm of
// its own:
//
// - snapshots: the song played through ahead of the listener, its
//   snapshots (the chips every few seconds of song) sent on as they are
//   made, so that the worklet seeks anywhere at once;
// - exports: Save song WAV rendered in slices, with its progress, and
//   cancelled between two slices.
//
// Messages in: module (the compiled WebAssembly.Module, first), load { log },
// prefill { replace, tone }, wav { id, replace, tone, mute }, cancel { id }.
// Messages out: snapshots { data, count } (bytes as the instances hold
// them), progress { id, done, total }, wav { id, file } or { id, error },
// cancelled { id }.

import { Engine } from './engine.js';
import { stubImports } from './imports.js';

const SLICE_MS = 40; // of work between two looks at the messages
const FRAMES_A_CALL = 4096;

let engine = null;
let ready = null;
let loaded = false;
let job = null; // the export asked for or under way: { message, cancelled }
let running = null; // the export under way
let prefill = null; // the snapshots asked for: { replace, tone }
let sent = 0; // snapshots of the prefill's key already sent

const later = () => new Promise((resolve) => setTimeout(resolve, 0));

function start(replace, tone, mute) {
  tone.forEach((value, reg) => engine.x.qv_song_set_tone(reg, value));
  return engine.x.qv_song_start(replace, mute, 0);
}

// The snapshots not sent yet, as bytes.
function sendSnapshots() {
  const count = engine.x.qv_song_snapshots();
  if (count <= sent) return;
  const size = engine.x.qv_song_snapshot_size();
  const data = new Uint8Array(engine.memory(), engine.x.qv_song_snapshot_data() + sent * size,
    (count - sent) * size).slice();
  self.postMessage({ type: 'snapshots', data, count: count - sent }, [data.buffer]);
  sent = count;
}

// Plays the song through for its snapshots, a slice at a time, while
// nothing else is asked; what is made is kept, so that an export in
// between costs the prefill nothing.
async function runPrefill() {
  const wanted = prefill;
  if (start(wanted.replace, wanted.tone, 0) < 0) return;
  sent = 0;
  // Snapshots already made for this tone: from the last of them on.
  engine.x.qv_song_skip(engine.x.qv_song_snapshot_reach());
  if (engine.x.qv_song_snapshots_serve() !== 1) return; // the other chips sound: none are kept
  for (;;) {
    const until = Date.now() + SLICE_MS;
    let n = 1;
    while (n > 0 && Date.now() < until) n = engine.x.qv_song_next(1, FRAMES_A_CALL);
    sendSnapshots();
    if (n <= 0) return;
    await later();
    if (prefill !== wanted || job) return; // asked for something else
  }
}

async function runWav(current) {
  const { message } = current;
  const { id } = message;
  const frames = start(message.replace, message.tone, message.mute);
  if (frames < 0 || engine.x.qv_song_wav_header() !== 0) {
    self.postMessage({ type: 'wav', id, error: engine.cString(engine.x.qv_song_message()) });
    return;
  }
  const file = new Uint8Array(44 + 2 * frames);
  file.set(new Uint8Array(engine.memory(), engine.x.qv_song_header(), 44));
  const samples = new Int16Array(file.buffer, 44, frames);
  let done = 0;
  for (;;) {
    const until = Date.now() + SLICE_MS;
    let n = 1;
    while (Date.now() < until) {
      n = engine.x.qv_song_next(1, FRAMES_A_CALL);
      if (n <= 0) break;
      samples.set(new Int16Array(engine.memory(), engine.x.qv_song_block(), n), done);
      done += n;
    }
    if (n < 0) {
      self.postMessage({ type: 'wav', id, error: engine.cString(engine.x.qv_song_message()) });
      return;
    }
    self.postMessage({ type: 'progress', id, done, total: frames });
    if (n === 0) break;
    await later();
    if (current.cancelled) {
      self.postMessage({ type: 'cancelled', id });
      return;
    }
  }
  self.postMessage({ type: 'wav', id, file }, [file.buffer]);
}

// One job at a time; the prefill runs when no export is asked.
async function work() {
  while (job || prefill) {
    if (job) {
      running = job;
      job = null;
      try {
        await runWav(running);
      } catch (error) {
        self.postMessage({ type: 'wav', id: running.message.id, error: error.message });
      }
      running = null;
      continue;
    }
    const wanted = prefill;
    await runPrefill();
    if (prefill === wanted && !job) prefill = null; // done, or nothing to keep
  }
}

let working = null;
function kick() {
  working ??= work().finally(() => {
    working = null;
  });
}

self.onmessage = async (event) => {
  const message = event.data;
  if (message.type === 'module') {
    ready = WebAssembly.instantiate(message.module, stubImports(message.module)).then(
      (instance) => {
        engine = new Engine(instance);
      });
    return;
  }
  await ready;
  switch (message.type) {
    case 'load':
      // The old log's work ends at its next slice.
      prefill = null;
      if (running) running.cancelled = true;
      job = null;
      await working;
      loaded = engine.songLoad(message.log).ok;
      sent = 0;
      break;
    case 'prefill':
      if (!loaded) break;
      prefill = { replace: message.replace, tone: message.tone };
      kick();
      break;
    case 'wav':
      if (!loaded) {
        self.postMessage({ type: 'wav', id: message.id, error: 'no log is open' });
        break;
      }
      if (running) running.cancelled = true; // the last asked is the one made
      job = { message, cancelled: false };
      kick();
      break;
    case 'cancel':
      if (running?.message.id === message.id) running.cancelled = true;
      if (job?.message.id === message.id) job = null;
      break;
  }
};
