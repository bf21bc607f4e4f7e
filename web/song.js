// The song: a VGM or VGZ log played on the whole chip through the worklet,
// its user tones to pick for the editor, its parts to mute, its picture, and
// its exports. The sound is the worklet's instance's, which gets the same
// log; the song worker plays the song through ahead of it and hands it (and
// the page's engine) its snapshots, so that a seek goes on from the last one
// before its place, and it makes Save song WAV off the page's thread. The
// API's renders run on the page's engine.
const PARTS = ['0', '1', '2', '3', '4', '5', '6', '7', '8', 'bd', 'sd', 'tom', 'tc', 'hh'];
const ROWS = PARTS.length + 1; // and the keys' notes played over the song
const KEYS_ROW = PARTS.length;
// The channels of the chips beside the YM2413, by quarvox-play's names.
const OTHER_PARTS = ['psg.a', 'psg.b', 'psg.c', 'scc.1', 'scc.2', 'scc.3', 'scc.4', 'scc.5',
  'sn.0', 'sn.1', 'sn.2', 'sn.3'];
const CHIP_NAMES = { psg: 'the AY-3-8910', scc: 'the SCC', sn: 'the SN76489' };
const PLOT_WIDTH = 800; // columns of the picture, whatever the song's length
const ROW_HEIGHT = 12;
const LABEL_WIDTH = 28;

const $ = (selector) => document.querySelector(selector);

function clock(seconds) {
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${(seconds - 60 * minutes).toFixed(1).padStart(4, '0')}`;
}

function hexOf(bytes) {
  return bytes.map((b) => b.toString(16).padStart(2, '0')).join(' ');
}

// A .vgz inflated by the browser's own gzip; a plain log as it is.
async function plainLog(bytes) {
  if (bytes.length < 2 || bytes[0] !== 0x1f || bytes[1] !== 0x8b) return bytes;
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

export function createSong({ engine, module, audio, loadTone, editedTone, download, dropTone }) {
  const song = {
    log: null, // the plain log
    name: 'song',
    frames: 0,
    rate: 49716,
    tones: [],
    replace: 0, // the log's tone the editor replaces, from 1
    mute: 0,
    playing: false,
    frame: 0, // where play stands (or stopped)
    loop: false,
    sentTo: null, // the worklet node that has the log
    heardMute: 0, // the parts the worklet leaves out, as it last said
    passes: 0, // of the log's loop the worklet has begun
    seekMs: 0, // what the worklet's last seek cost it
    reach: 0, // the frame the worklet's snapshots reach
    snapshots: [], // the worker's, { data, count }, for a worklet made later
    keys: [], // the frames where a key was played over the song
    exporting: null, // the WAV the worker makes: { id, resolve }
  };
  let exports = 0;

  // The worker: the song played through for its snapshots, and the WAV.
  const worker = new Worker(new URL('song-worker.js', import.meta.url), { type: 'module' });
  worker.postMessage({ type: 'module', module });
  worker.onmessage = (event) => fromWorker(event.data);

  function fromWorker(message) {
    if (message.type === 'snapshots') {
      song.snapshots.push(message);
      engine.songTakeSnapshots(message.data, message.count);
      if (song.sentTo === audio.synth && audio.synth) {
        audio.send({ type: 'song-snapshots', data: message.data, count: message.count });
      }
      return;
    }
    const job = song.exporting;
    if (!job || message.id !== job.id) return; // one cancelled, or of a log before
    const bar = $('[data-out="song-progress"]');
    if (message.type === 'progress') {
      bar.max = message.total;
      bar.value = message.done;
      return;
    }
    song.exporting = null;
    showExporting(false);
    if (message.type === 'wav' && message.file) {
      download(`${song.name}.wav`, 'audio/wav', message.file);
      job.resolve({ ok: true, bytes: message.file.length });
    } else if (message.type === 'wav') {
      showError(message.error);
      job.resolve({ ok: false, message: message.error });
    } else {
      job.resolve({ ok: false, cancelled: true });
    }
  }

  function showExporting(on) {
    $('[data-out="song-progress"]').hidden = !on;
    $('[data-action="song-cancel"]').hidden = !on;
    if (!on) $('[data-out="song-progress"]').value = 0;
  }

  // The snapshots for the tone the song plays with now: a new pick or an
  // edit of the picked tone asks for them again (a moment after the last
  // edit).
  let prefillTimer = null;
  function prefill(now = false) {
    clearTimeout(prefillTimer);
    const ask = () => worker.postMessage({
      type: 'prefill', replace: song.replace,
      tone: song.replace > 0 ? editedTone() : [0, 0, 0, 0, 0, 0, 0, 0],
    });
    if (now) ask();
    else prefillTimer = setTimeout(ask, 300);
  }

  // Save song WAV, made by the worker: the progress shown, Cancel to stop.
  function exportWav(mute) {
    if (song.exporting) cancelExport();
    const id = ++exports;
    showExporting(true);
    return new Promise((resolve) => {
      song.exporting = { id, resolve };
      worker.postMessage({
        type: 'wav', id, replace: song.replace, mute: engine.songParts(mute),
        tone: song.replace > 0 ? editedTone() : [0, 0, 0, 0, 0, 0, 0, 0],
      });
    });
  }

  function cancelExport() {
    const job = song.exporting;
    if (!job) return;
    worker.postMessage({ type: 'cancel', id: job.id });
    song.exporting = null;
    showExporting(false);
    job.resolve({ ok: false, cancelled: true });
  }

  function showError(text) {
    const box = $('[data-out="song-error"]');
    box.textContent = text;
    box.hidden = text === '';
  }

  function enable(on) {
    for (const action of ['song-play', 'song-pause', 'export-song-wav', 'export-song-vgm']) {
      $(`[data-action="${action}"]`).disabled = !on;
    }
    $('[data-field="song-seek"]').disabled = !on;
  }

  function replacement() {
    return song.replace > 0 ? { index: song.replace, bytes: editedTone() } : null;
  }

  function sendPlay(frame) {
    audio.send({
      type: 'song-play', replace: song.replace, mute: song.mute, frame, loop: song.loop,
      tone: song.replace > 0 ? editedTone() : [0, 0, 0, 0, 0, 0, 0, 0],
    });
  }

  async function load(bytes, name = 'song') {
    let plain;
    try {
      plain = await plainLog(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
    } catch (error) {
      const message = `${name}: the gzip stream is corrupt or cut short`;
      showError(message);
      return { ok: false, message };
    }
    const loaded = engine.songLoad(plain);
    if (!loaded.ok) {
      // A refused file changes nothing: the song open before stays open,
      // its exports too.
      if (song.log) engine.songLoad(song.log);
      showError(`${name}: ${loaded.message}`);
      return { ok: false, message: loaded.message };
    }
    showError('');
    pause();
    cancelExport();
    // The worker plays the new log through for its snapshots.
    song.snapshots = [];
    song.keys = [];
    worker.postMessage({ type: 'load', log: plain.slice() });
    // A new log starts with every part heard.
    for (const box of document.querySelectorAll('[data-part]')) box.checked = false;
    song.mute = 0;
    Object.assign(song, {
      log: plain, name: name.replace(/\.(vgm|vgz)$/i, ''), frames: loaded.frames,
      rate: loaded.rate, tones: loaded.tones, replace: 0, frame: 0,
    });
    song.sentTo = null; // the worklet gets the log when it plays
    enable(true);
    document.documentElement.classList.add('song-open');
    const seek = $('[data-field="song-seek"]');
    seek.max = String(song.frames / song.rate);
    seek.value = '0';
    $('[data-out="song-length"]').textContent =
      `${song.name}: ${clock(song.frames / song.rate)}, ${song.tones.length} user tone${song.tones.length === 1 ? '' : 's'}`;
    listTones();
    showPicked();
    drawPlot();
    showPosition();
    prefill(true);
    return {
      ok: true, seconds: song.frames / song.rate,
      tones: song.tones.map(({ index, bytes, keyOns, channels }) => ({ index, bytes, keyOns, channels })),
      otherChips: loaded.otherChips,
    };
  }

  function listTones() {
    const list = $('[data-out="song-tones"]');
    list.replaceChildren();
    for (const tone of song.tones) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.dataset.songTone = String(tone.index);
      button.textContent = `${tone.index}: ${hexOf(tone.bytes)}, ${tone.keyOns} key-on${tone.keyOns === 1 ? '' : 's'} ` +
        `on channel${tone.channels.length === 1 ? '' : 's'} ${tone.channels.join(', ')}, first at ${clock(tone.firstSeconds)}`;
      button.setAttribute('aria-pressed', String(tone.index === song.replace));
      button.addEventListener('click', () => replace(tone.index));
      item.append(button);
      list.append(item);
    }
    if (song.tones.length === 0) {
      const item = document.createElement('li');
      item.textContent = 'none: every note of the log plays a ROM instrument or a drum';
      list.append(item);
    }
  }

  // The picture: a row a channel and drum, a mark in each column where a
  // note starts (the user tone's notes marked apart), and the playhead.
  function drawPlot() {
    const notes = engine.songNotes();
    const columns = Array.from({ length: ROWS }, () => new Map());
    const scale = PLOT_WIDTH / Math.max(song.frames, 1);
    for (const n of notes) {
      const column = Math.min(PLOT_WIDTH - 1, Math.floor(n.frame * scale));
      const row = columns[n.row];
      row.set(column, row.get(column) === 0 || n.instrument === 0 ? 0 : n.instrument);
    }
    const width = LABEL_WIDTH + PLOT_WIDTH;
    const height = ROWS * ROW_HEIGHT + 14;
    const parts = [`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${width} ${height}" width="100%">`,
      `<rect x="${LABEL_WIDTH}" y="0" width="${PLOT_WIDTH}" height="${ROWS * ROW_HEIGHT}" class="ground"/>`];
    for (const frame of song.keys) {
      const column = Math.min(PLOT_WIDTH - 1, Math.floor(frame * scale));
      columns[KEYS_ROW].set(column, 0);
    }
    [...PARTS, 'keys'].forEach((name, r) => {
      parts.push(`<text x="2" y="${r * ROW_HEIGHT + 10}" class="label">${name}</text>`);
      for (const [column, instrument] of columns[r]) {
        const cls = r === KEYS_ROW ? 'keys' : instrument === 0 ? 'user' : instrument === 16 ? 'drum' : 'rom';
        parts.push(`<rect x="${LABEL_WIDTH + column}" y="${r * ROW_HEIGHT + 2}" width="2" height="${ROW_HEIGHT - 4}" class="${cls}"/>`);
      }
    });
    parts.push(`<text x="${LABEL_WIDTH}" y="${height - 2}" class="label">0:00</text>`);
    parts.push(`<text x="${width}" y="${height - 2}" text-anchor="end" class="label">${clock(song.frames / song.rate)}</text>`);
    parts.push(`<line data-playhead x1="${LABEL_WIDTH}" x2="${LABEL_WIDTH}" y1="0" y2="${ROWS * ROW_HEIGHT}" class="playhead"/>`);
    parts.push('</svg>');
    const box = $('[data-out="song-plot"]');
    box.innerHTML = parts.join('');
    box.dataset.notes = String(notes.length);
    box.dataset.keys = String(song.keys.length);
  }

  function showPosition() {
    const seconds = song.frame / song.rate;
    $('[data-out="song-position"]').textContent = clock(seconds);
    const seek = $('[data-field="song-seek"]');
    if (document.activeElement !== seek) seek.value = String(seconds);
    const x = LABEL_WIDTH + (PLOT_WIDTH * song.frame) / Math.max(song.frames, 1);
    const head = document.querySelector('[data-out="song-plot"] [data-playhead]');
    head?.setAttribute('x1', String(x));
    head?.setAttribute('x2', String(x));
  }

  async function play() {
    if (!song.log) return;
    await audio.start();
    if (song.sentTo !== audio.synth) {
      audio.send({ type: 'song-load', log: song.log });
      for (const { data, count } of song.snapshots) audio.send({ type: 'song-snapshots', data, count });
      song.sentTo = audio.synth;
    }
    if (song.frame >= song.frames) song.frame = 0;
    sendPlay(song.frame);
    song.playing = true;
  }

  function pause() {
    if (!song.playing) return;
    audio.send({ type: 'song-pause' });
    song.playing = false;
  }

  function seek(seconds) {
    if (!song.log) return;
    song.frame = Math.max(0, Math.min(song.frames, Math.round(Number(seconds) * song.rate) || 0));
    if (song.playing) sendPlay(song.frame);
    showPosition();
  }

  // The tone `index` of the log into the editor; from then on edits replace
  // it in the song. null ends the replacement.
  // Picking the tone already picked keeps its edits.
  function replace(index) {
    if (index === null || index === undefined || index === 0) {
      song.replace = 0;
    } else {
      const tone = song.tones[Number(index) - 1];
      if (!tone) throw new Error(`the log has no user tone ${index}`);
      if (tone.index !== song.replace) loadTone(tone.bytes);
      song.replace = tone.index;
    }
    listTones();
    showPicked();
    prefill();
    if (song.playing) sendPlay(song.frame);
  }

  // The picked tone, in the transport.
  function showPicked() {
    $('[data-out="song-picked"]').textContent = song.replace > 0
      ? `editing tone ${song.replace}: ${hexOf(editedTone())}` : '';
  }

  function setMute(bits) {
    song.mute = bits;
    audio.send({ type: 'song-mute', mute: bits });
  }

  // What the worklet said of the play.
  function heard(message) {
    if (message.type === 'song-ended') {
      song.playing = false;
      song.frame = song.frames;
      showPosition();
    } else if (message.type === 'state' && song.playing && message.songPlaying) {
      song.frame = message.songFrame;
      song.heardMute = message.songMute;
      song.passes = message.songPasses;
      song.seekMs = message.songSeekMs;
      song.reach = message.songReach;
      showPosition();
    }
  }

  function render(opts = {}) {
    if (!song.log) throw new Error('no log is open');
    return engine.songRender(opts);
  }

  function exportVgm(opts = {}) {
    if (!song.log) throw new Error('no log is open');
    return engine.songWriteLog(opts.replace ?? null);
  }

  function buildParts() {
    const box = $('fieldset.parts');
    for (const name of [...PARTS, ...OTHER_PARTS]) {
      const label = document.createElement('label');
      label.className = 'check';
      const input = document.createElement('input');
      input.type = 'checkbox';
      input.dataset.part = name;
      const [chip, channel] = name.split('.');
      const meaning = /^\d$/.test(name) ? `channel ${name}`
        : channel !== undefined ? `${CHIP_NAMES[chip]}'s channel ${channel}` : name;
      input.setAttribute('aria-label', `Mute ${meaning}`);
      input.addEventListener('change', () => {
        const muted = [...document.querySelectorAll('[data-part]:checked')].map((e) => e.dataset.part);
        setMute(engine.songParts(muted));
      });
      label.append(input, ` ${name}`);
      box.append(label);
    }
  }

  function wire() {
    buildParts();
    $('[data-in="song-file"]').addEventListener('change', async (event) => {
      const file = event.target.files[0];
      if (file) await load(new Uint8Array(await file.arrayBuffer()), file.name);
      event.target.value = '';
    });
    document.addEventListener('dragover', (event) => event.preventDefault());
    // A dropped log opens as the song; any other file as a tone.
    document.addEventListener('drop', async (event) => {
      const file = event.dataTransfer?.files[0];
      if (!file) return;
      event.preventDefault();
      const bytes = new Uint8Array(await file.arrayBuffer());
      const log = /\.(vgm|vgz)$/i.test(file.name) ||
        (bytes[0] === 0x56 && bytes[1] === 0x67 && bytes[2] === 0x6d && bytes[3] === 0x20);
      if (log) await load(bytes, file.name);
      else dropTone(bytes, file.name);
    });
    $('[data-action="song-play"]').addEventListener('click', () => play().catch((e) => showError(e.message)));
    $('[data-action="song-pause"]').addEventListener('click', pause);
    $('[data-field="song-loop"]').addEventListener('change', (event) => {
      song.loop = event.target.checked;
      audio.send({ type: 'song-loop', loop: song.loop });
    });
    $('[data-field="song-seek"]').addEventListener('change', (event) => seek(event.target.value));
    $('[data-out="song-plot"]').addEventListener('click', (event) => {
      const svg = event.currentTarget.querySelector('svg');
      if (!svg || !song.log) return;
      const box = svg.getBoundingClientRect();
      const x = ((event.clientX - box.left) / box.width) * (LABEL_WIDTH + PLOT_WIDTH) - LABEL_WIDTH;
      seek((Math.max(0, x) / PLOT_WIDTH) * (song.frames / song.rate));
    });
    $('[data-action="export-song-wav"]').addEventListener('click', () => {
      try {
        const mute = [...document.querySelectorAll('[data-part]:checked')].map((e) => e.dataset.part);
        exportWav(mute);
      } catch (error) {
        showError(error.message);
      }
    });
    $('[data-action="song-cancel"]').addEventListener('click', cancelExport);
    $('[data-action="export-song-vgm"]').addEventListener('click', () => {
      try {
        download(`${song.name}.vgm`, 'audio/x-vgm', exportVgm({ replace: replacement() }));
      } catch (error) {
        showError(error.message);
      }
    });
  }

  return {
    wire,
    heard,
    // The editor's tone changed: a replacement playing takes it at once.
    toneEdited(bytes) {
      if (song.replace > 0) audio.send({ type: 'song-tone', bytes });
      if (song.replace > 0) showPicked();
      if (song.replace > 0) prefill();
    },
    // A key played: while the song plays, its place is marked in the picture.
    keyPlayed() {
      if (!song.playing) return;
      song.keys.push(song.frame);
      drawPlot();
      showPosition();
    },
    api: {
      load: (bytes) => load(bytes),
      render,
      play,
      pause: () => pause(),
      seek,
      state: () => ({
        playing: song.playing, position: song.frame / song.rate, peak: audio.peak,
        mute: song.mute, heardMute: song.heardMute, passes: song.passes, seekMs: song.seekMs,
        reach: song.reach / song.rate, snapshots: song.snapshots.reduce((n, m) => n + m.count, 0),
        keys: song.keys.length, exporting: song.exporting !== null,
      }),
      saveWav: () => exportWav([...document.querySelectorAll('[data-part]:checked')].map((e) => e.dataset.part)),
      cancelSave: () => cancelExport(),
      replace,
      exportVgm: (opts) => Promise.resolve(exportVgm(opts)),
    },
  };
}
