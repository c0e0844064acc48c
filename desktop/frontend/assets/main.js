// The main window: the engine's status and models, and three tools on top of it — Speak, Transcribe and
// Podcast. All work is native; the page calls commands and shows their answers in the note of the panel
// that asked. The page lives as long as the window (closing only hides it), so its state stays in memory.
(function () {
  'use strict';
  const { invoke, errorText, escapeText } = window.halvane;
  const { fillVoices, playWav, speedText, secondsText } = window.halvaneSpeech;
  const STATUS_REFRESH_MS = 5000;
  const FALLBACK_BASE = 'http://127.0.0.1:8080';
  const WAV_RATE_HZ = 16000;
  const BASE64_SLICE_BYTES = 32768;
  // The answer of record_start and record_stop while a dictation holds the recorder; nothing was stopped.
  const DICTATION_UNDER_WAY = 'a dictation is in progress — finish it first';

  const root = document.getElementById('root');
  root.innerHTML = `
<header>
  <span id="dot" class="dot down"></span>
  <div class="title"><h1>Halvane</h1><p class="muted">dictation · speech-to-text · text-to-speech · podcast</p></div>
  <button id="open-library" class="square" title="Library — saved podcasts &amp; voiceovers">🗂</button>
  <button id="open-settings" class="square" title="Settings — shortcuts, voices, dictation">⚙</button>
</header>
<p id="banner" class="banner" hidden></p>
<nav class="tabs">
  <button data-tab="status" class="active">Status</button><button data-tab="speak">Speak</button><button
    data-tab="transcribe">Transcribe</button><button data-tab="podcast">Podcast</button>
</nav>
<section id="panel-status" class="panel">
  <div class="card">
    <div class="row"><span>Status</span><span id="status-text" class="down">not running</span></div>
    <div class="row"><span>Local API</span><code id="api-base"></code></div>
    <p id="bin-warning" class="warning" hidden>Engine binary not found — run scripts/setup (or set HALVANE_BIN).</p>
    <p id="engine-hint" class="muted" hidden>The panels above need the engine running.</p>
  </div>
  <div class="card"><h2>Models</h2><div id="models">—</div></div>
  <div class="card">
    <h2>Use it elsewhere</h2>
    <p>Any application on this machine can call the HTTP API at <code class="base"></code>.</p>
    <p>No MCP server for language-model clients comes with this installation.</p>
  </div>
  <div class="actions"><button id="restart">Restart engine</button><span id="status-note" class="note"></span></div>
</section>
<section id="panel-speak" class="panel" hidden>
  <label class="field">Text<textarea id="speak-text" rows="5" placeholder="Type or paste text to read aloud…"></textarea></label>
  <div class="controls">
    <label>Voice <select id="speak-voice"></select></label>
    <label>Speed <input id="speak-speed" type="range" min="0.5" max="2" step="0.05" value="1">
      <span id="speak-speed-label" class="value">1.0×</span></label>
  </div>
  <div class="actions">
    <button id="speak-generate" class="accent">Generate</button>
    <button id="speak-save" disabled>Save to Library</button>
    <button id="speak-download" disabled>Download</button>
    <span id="speak-note" class="note"></span>
  </div>
  <audio id="speak-player" controls hidden></audio>
  <p class="hint">Synthesized entirely on your machine. Longer text takes proportionally longer.</p>
</section>
<section id="panel-transcribe" class="panel" hidden>
  <div class="actions">
    <button id="record">● Record</button>
    <button id="choose-file">Choose file…</button>
    <input id="file-input" type="file" accept="audio/*" hidden>
    <span id="source-label" class="muted"></span>
  </div>
  <audio id="transcribe-player" controls hidden></audio>
  <div class="actions">
    <button id="transcribe" class="accent" disabled>Transcribe</button>
    <span id="transcribe-note" class="note"></span>
  </div>
  <label class="field">Transcript<textarea id="transcript" rows="6" placeholder="Transcript appears here…"></textarea></label>
  <div class="actions"><button id="copy" disabled>Copy</button></div>
  <p class="hint">Record from your mic or pick an audio file. Audio is resampled to 16 kHz mono and transcribed
    locally — nothing is uploaded.</p>
</section>
<section id="panel-podcast" class="panel" hidden>
  <div class="card">
    <h2>Hosts</h2>
    <div class="controls">
      <label>Host A <select id="host-a"></select></label>
      <label>Host B <select id="host-b"></select></label>
      <label>Gap <input id="gap" type="range" min="0" max="1200" step="50" value="350">
        <span id="gap-label" class="value">0.35s</span></label>
    </div>
  </div>
  <div class="card">
    <h2>Script</h2>
    <textarea id="script-text" rows="5" placeholder="Paste notes or an article to split into a back-and-forth — or paste a labeled dialogue (Alex: … / Sam: …) and it maps straight to the two voices. Then ▶ preview any line."></textarea>
    <div class="actions">
      <button id="split">Split into dialogue</button><button id="add-line">Add line</button><button id="clear-lines">Clear</button>
    </div>
    <div id="lines"></div>
  </div>
  <div class="actions">
    <button id="podcast-generate" class="accent">Generate podcast</button>
    <button id="podcast-save" disabled>Save to Library</button>
    <button id="podcast-download" disabled>Download</button>
    <span id="podcast-note" class="note"></span>
  </div>
  <audio id="podcast-player" controls hidden></audio>
  <audio id="preview-player" hidden></audio>
  <p class="hint">A local two-voice reading of your script — no account, nothing uploaded. Have an
    LLM write the dialogue with every line labelled <code>Alex:</code> or <code>Sam:</code> and paste it here. Save
    finished shows to the Library.</p>
</section>`;

  const $ = (id) => document.getElementById(id);
  const state = {
    reachable: false,
    provisioning: '',
    voices: [],
    speaking: false,
    rendering: false,
    transcribing: false,
    speech: null, // {wavB64, bytes}
    podcast: null, // {wavB64, bytes}
    pending: null, // base64 WAV to transcribe
    source: 0, // counts the audio chosen or recorded for the Transcribe tab
    recording: false,
    lines: [], // {speaker: 'A' | 'B', text}
    previewing: false,
  };

  // ---- tabs and header ----
  for (const tab of document.querySelectorAll('.tabs button')) {
    tab.addEventListener('click', () => {
      for (const other of document.querySelectorAll('.tabs button')) other.classList.toggle('active', other === tab);
      for (const panel of document.querySelectorAll('.panel')) panel.hidden = panel.id !== 'panel-' + tab.dataset.tab;
    });
  }
  $('open-library').addEventListener('click', () => invoke('open_library').catch(() => {}));
  $('open-settings').addEventListener('click', () => invoke('open_settings').catch(() => {}));

  function updateButtons() {
    $('speak-generate').disabled = !state.reachable || state.speaking;
    $('podcast-generate').disabled = !state.reachable || state.rendering;
    $('transcribe').disabled = !state.reachable || !state.pending || state.transcribing;
  }

  // ---- status ----
  function modelsMarkup(models) {
    const list = models && Array.isArray(models.data) ? models.data.filter((m) => m && typeof m === 'object') : [];
    if (!list.length) return state.reachable ? 'No models reported.' : '—';
    return list.map((m) => `<div class="model"><b>${escapeText(m.id ?? '')}</b> ${escapeText(m.family ?? '')} · ` +
      `${escapeText(m.task ?? '')}${m.loaded === true ? ' · loaded' : ''}</div>`).join('');
  }

  async function refreshStatus() {
    const [status, base, provisioning] = await Promise.all([
      invoke('engine_status').catch(() => ({ reachable: false, base: '' })),
      invoke('engine_url').catch(() => FALLBACK_BASE),
      invoke('provisioning_status').catch(() => ''),
    ]);
    const text = typeof provisioning === 'string' ? provisioning : '';
    state.reachable = Boolean(status && status.reachable === true);
    const dot = $('dot');
    dot.className = 'dot ' + (state.reachable ? 'ok' : text ? 'warn' : 'down');
    $('banner').hidden = !text;
    $('banner').textContent = text;
    const statusText = $('status-text');
    statusText.textContent = state.reachable ? 'running' : text ? 'setting up' : 'not running';
    statusText.className = state.reachable ? 'ok' : text ? 'warn' : 'down';
    const down = !state.reachable && !text;
    $('bin-warning').hidden = !(down && status && status.binPresent === false);
    $('engine-hint').hidden = !down;
    $('models').innerHTML = modelsMarkup(state.reachable ? status.models : null);
    $('api-base').textContent = base;
    for (const place of document.querySelectorAll('code.base')) place.textContent = base;
    updateButtons();
    const finished = state.provisioning !== '' && text === '';
    if (state.reachable && (state.voices.length === 0 || finished)) await loadVoices();
    state.provisioning = text;
  }

  async function loadVoices() {
    let voices;
    try {
      voices = await invoke('list_voices');
    } catch (error) {
      return;
    }
    if (!Array.isArray(voices) || voices.length === 0) return;
    state.voices = voices.map(String);
    const pickers = [[$('speak-voice'), state.voices[0]], [$('host-a'), state.voices[0]],
      [$('host-b'), state.voices[1] ?? state.voices[0]]];
    for (const [select, fallback] of pickers) fillVoices(select, state.voices, select.value || fallback);
  }

  // The button stays disabled until the status after the restart is shown: a second click meanwhile would
  // restart the engine again while it is still coming up.
  $('restart').addEventListener('click', async () => {
    const button = $('restart');
    const note = $('status-note');
    button.disabled = true;
    note.textContent = 'restarting…';
    try {
      try {
        await invoke('restart_engine');
        note.textContent = 'restarted';
      } catch (error) {
        note.textContent = errorText(error);
      }
      await refreshStatus();
    } finally {
      button.disabled = false;
    }
  });

  // ---- kept audio: download and library ----
  // The server speaks 24000 Hz mono 16-bit under a 44-byte header.
  const librarySeconds = (bytes) => Math.max(0, Math.round((bytes - 44) / (24000 * 2)));
  const cut = (text, count) => Array.from(text).slice(0, count).join('');

  async function download(audio, prefix, note) {
    try {
      const answer = await invoke('save_audio', { wavB64: audio.wavB64, name: `${prefix}-${Date.now()}.wav` });
      note.textContent = 'saved → ' + answer.path;
    } catch (error) {
      note.textContent = errorText(error);
    }
  }

  async function saveToLibrary(button, note, args) {
    button.disabled = true;
    note.textContent = 'saving to Library…';
    try {
      await invoke('library_save', args);
      note.textContent = 'saved to Library ✓';
    } catch (error) {
      note.textContent = errorText(error);
      button.disabled = false;
    }
  }

  // Keeps generated audio under `key` of the state with the `labels` of the request that made it (what Save
  // to Library files it under, whatever the fields hold by then), plays it in the panel's player and offers
  // Download and Save to Library for it; `panel` is "speak" or "podcast".
  function keepAudio(key, panel, answer, labels) {
    state[key] = { wavB64: answer.wavB64, bytes: answer.bytes, labels };
    const player = $(panel + '-player');
    player.hidden = false;
    playWav(player, answer.wavB64);
    $(panel + '-download').disabled = false;
    $(panel + '-save').disabled = false;
  }

  // ---- speak ----
  $('speak-speed').addEventListener('input', () => { $('speak-speed-label').textContent = speedText($('speak-speed').value); });

  $('speak-generate').addEventListener('click', async () => {
    const note = $('speak-note');
    const text = $('speak-text').value.trim();
    if (!text) {
      note.textContent = 'enter some text first';
      return;
    }
    state.speaking = true;
    updateButtons();
    note.textContent = 'synthesizing…';
    const voice = $('speak-voice').value;
    try {
      const answer = await invoke('synthesize', { text, voice, speed: Number($('speak-speed').value) });
      keepAudio('speech', 'speak', answer, { text, voice });
      note.textContent = `done in ${secondsText(answer.ms)}s · ${(answer.bytes / 1024).toFixed(0)} KB`;
    } catch (error) {
      note.textContent = errorText(error);
    } finally {
      state.speaking = false;
      updateButtons();
    }
  });

  $('speak-download').addEventListener('click', () => {
    if (state.speech) download(state.speech, 'voiceover', $('speak-note'));
  });

  $('speak-save').addEventListener('click', () => {
    if (!state.speech) return;
    const { text, voice } = state.speech.labels;
    const args = { wavB64: state.speech.wavB64, kind: 'voiceover', title: cut(text, 60) || 'Voiceover',
      seconds: librarySeconds(state.speech.bytes), text };
    if (voice) args.voices = [voice];
    saveToLibrary($('speak-save'), $('speak-note'), args);
  });

  // ---- transcribe ----
  // A transcript belongs to the audio it was made from: choosing a file or ending a recording lets go of the
  // tab's audio and its transcript, and a decoding or a transcription that ends after that drops its answer.
  // Returns the number of the audio to come.
  function newSource() {
    state.source += 1;
    state.pending = null;
    $('transcribe-player').hidden = true;
    $('source-label').textContent = '';
    $('transcript').value = '';
    $('copy').disabled = true;
    updateButtons();
    return state.source;
  }

  function setPending(wavB64, label) {
    state.pending = wavB64;
    const player = $('transcribe-player');
    player.src = 'data:audio/wav;base64,' + wavB64;
    player.hidden = false;
    $('transcribe-note').textContent = '';
    $('source-label').textContent = label;
    updateButtons();
  }

  function showRecording(recording) {
    state.recording = recording;
    $('record').textContent = recording ? '■ Stop' : '● Record';
    $('record').classList.toggle('recording', recording);
  }

  $('record').addEventListener('click', async () => {
    const button = $('record');
    const note = $('transcribe-note');
    button.disabled = true;
    try {
      if (!state.recording) {
        await invoke('record_start');
        showRecording(true);
        note.textContent = 'recording… click Stop when done';
      } else {
        note.textContent = 'finishing…';
        const answer = await invoke('record_stop');
        showRecording(false);
        newSource();
        setPending(answer.wavB64, 'recording ready');
      }
    } catch (error) {
      // A refused stop left the capture running: the tab stays on Stop so that a later click can end it.
      const stillRecording = state.recording && errorText(error) === DICTATION_UNDER_WAY;
      showRecording(stillRecording);
      note.textContent = errorText(error);
    } finally {
      button.disabled = false;
    }
  });

  // A mono 16 kHz 16-bit PCM WAV of `samples` (floats), as the recorder writes it.
  function encodeWav(samples) {
    const view = new DataView(new ArrayBuffer(44 + samples.length * 2));
    const tag = (at, text) => { for (let i = 0; i < 4; i++) view.setUint8(at + i, text.charCodeAt(i)); };
    tag(0, 'RIFF');
    view.setUint32(4, 36 + samples.length * 2, true);
    tag(8, 'WAVE');
    tag(12, 'fmt ');
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, 1, true);
    view.setUint32(24, WAV_RATE_HZ, true);
    view.setUint32(28, WAV_RATE_HZ * 2, true);
    view.setUint16(32, 2, true);
    view.setUint16(34, 16, true);
    tag(36, 'data');
    view.setUint32(40, samples.length * 2, true);
    for (let i = 0; i < samples.length; i++) {
      const s = Math.max(-1, Math.min(1, samples[i]));
      view.setInt16(44 + i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
    }
    return new Uint8Array(view.buffer);
  }

  function toBase64(bytes) {
    let binary = '';
    for (let at = 0; at < bytes.length; at += BASE64_SLICE_BYTES) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + BASE64_SLICE_BYTES));
    }
    return btoa(binary);
  }

  // Decodes any format the web view supports and renders it to one channel at 16 kHz (the web view mixes
  // and resamples). Decoding runs in an offline context, which needs no audio device.
  async function fileToWav(file) {
    const decoded = await new OfflineAudioContext(1, 1, WAV_RATE_HZ).decodeAudioData(await file.arrayBuffer());
    const frames = Math.max(1, Math.ceil(decoded.duration * WAV_RATE_HZ));
    const context = new OfflineAudioContext(1, frames, WAV_RATE_HZ);
    const source = context.createBufferSource();
    source.buffer = decoded;
    source.connect(context.destination);
    source.start();
    const rendered = await context.startRendering();
    return encodeWav(rendered.getChannelData(0));
  }

  $('choose-file').addEventListener('click', () => $('file-input').click());
  $('file-input').addEventListener('change', async () => {
    const input = $('file-input');
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    const source = newSource();
    const note = $('transcribe-note');
    note.textContent = 'decoding…';
    try {
      const wavB64 = toBase64(await fileToWav(file));
      if (state.source === source) setPending(wavB64, file.name);
    } catch (error) {
      if (state.source === source) note.textContent = "couldn't read that audio: " + errorText(error);
    }
  });

  $('transcribe').addEventListener('click', async () => {
    if (!state.pending) return;
    const source = state.source;
    const note = $('transcribe-note');
    state.transcribing = true;
    updateButtons();
    note.textContent = 'transcribing…';
    try {
      const answer = await invoke('transcribe', { wavB64: state.pending });
      if (state.source !== source) return;
      const text = typeof answer.text === 'string' ? answer.text : '';
      $('transcript').value = text || '(no speech detected)';
      $('copy').disabled = !text;
      note.textContent = `done in ${secondsText(answer.ms)}s`;
    } catch (error) {
      if (state.source === source) note.textContent = errorText(error);
    } finally {
      state.transcribing = false;
      updateButtons();
    }
  });

  $('copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('transcript').value);
      $('transcribe-note').textContent = 'copied';
    } catch (error) {
      $('transcribe-note').textContent = 'copy failed';
    }
  });

  // ---- podcast ----
  // A speaker label: a letter and up to 24 letters, digits, "_", space, ".", "'", "&" or "-", then ":", "-",
  // "–" or "—" and white space; an optional "-" or "*" bullet before it.
  const LABELLED = /^\s*(?:[-*]\s+)?(\p{L}[\p{L}\p{N}_ .'&-]{0,24})\s*[:\-–—]\s+(.*)$/u;

  // The turns of a labelled dialogue: the first name speaks as A and every other name as B, and an unlabelled
  // line goes on the turn before it. Null unless at least two lines, and 60 % of them, are labelled.
  function labelledDialogue(raw) {
    const lines = raw.replace(/\r/g, '').split(/\n+/).map((line) => line.trim()).filter(Boolean);
    const labels = lines.map((line) => line.match(LABELLED));
    const labelled = labels.filter(Boolean).length;
    if (labelled < 2 || labelled < 0.6 * lines.length) return null;
    const names = [];
    const turns = [];
    lines.forEach((line, i) => {
      const match = labels[i];
      if (!match) {
        if (turns.length) turns[turns.length - 1].text += ' ' + line;
        return;
      }
      const name = match[1].trim().toLowerCase();
      if (!names.includes(name)) names.push(name);
      const said = match[2].trim();
      if (said) turns.push({ speaker: name === names[0] ? 'A' : 'B', text: said });
    });
    return turns.length ? turns : null;
  }

  // Labelled dialogue maps names to A and B; otherwise paragraphs, or the sentences of a single paragraph,
  // alternate A, B, A, …
  function splitScript(raw) {
    const text = raw.replace(/\r/g, '').trim();
    if (!text) return [];
    const dialogue = labelledDialogue(text);
    if (dialogue) return dialogue;
    const collapse = (piece) => piece.replace(/\s+/g, ' ').trim();
    let pieces = text.split(/\n\s*\n/).map(collapse).filter(Boolean);
    if (pieces.length < 2) {
      const whole = collapse(text);
      const sentences = (whole.match(/[^.!?]+[.!?]+|[^.!?]+$/g) || []).map((s) => s.trim()).filter(Boolean);
      pieces = sentences.length ? sentences : [whole];
    }
    return pieces.map((piece, i) => ({ speaker: i % 2 ? 'B' : 'A', text: piece }));
  }

  const hostVoice = (speaker) => $(speaker === 'A' ? 'host-a' : 'host-b').value;

  function drawLines() {
    const list = $('lines');
    list.innerHTML = state.lines.map((line) => `<div class="line">
  <button class="speaker ${line.speaker === 'A' ? 'a' : 'b'}" title="Toggle speaker">${line.speaker}</button>
  <textarea rows="2">${escapeText(line.text)}</textarea>
  <button class="small" data-action="preview" title="Preview this line in its voice">▶</button>
  <button class="small" data-action="up" title="Move up">↑</button>
  <button class="small" data-action="down" title="Move down">↓</button>
  <button class="small" data-action="remove" title="Remove line">✕</button>
</div>`).join('');
    list.querySelectorAll('.line').forEach((row, index) => {
      const line = state.lines[index];
      row.querySelector('textarea').addEventListener('input', (event) => { line.text = event.target.value; });
      row.querySelector('.speaker').addEventListener('click', () => {
        line.speaker = line.speaker === 'A' ? 'B' : 'A';
        drawLines();
      });
      for (const button of row.querySelectorAll('button[data-action]')) {
        button.addEventListener('click', () => LINE_ACTIONS[button.dataset.action](index, button));
      }
    });
  }

  function swap(a, b) {
    if (a < 0 || b >= state.lines.length) return;
    [state.lines[a], state.lines[b]] = [state.lines[b], state.lines[a]];
    drawLines();
  }

  const LINE_ACTIONS = {
    async preview(index, button) {
      const line = state.lines[index];
      const text = line.text.trim();
      if (state.previewing || !text) return;
      state.previewing = true;
      button.textContent = '…';
      try {
        const answer = await invoke('synthesize', { text, voice: hostVoice(line.speaker), speed: 1 });
        playWav($('preview-player'), answer.wavB64);
      } catch (error) {
        $('podcast-note').textContent = errorText(error);
      } finally {
        state.previewing = false;
        button.textContent = '▶';
      }
    },
    up: (index) => swap(index - 1, index),
    down: (index) => swap(index, index + 1),
    remove(index) {
      state.lines.splice(index, 1);
      drawLines();
    },
  };

  $('gap').addEventListener('input', () => { $('gap-label').textContent = (Number($('gap').value) / 1000).toFixed(2) + 's'; });

  $('split').addEventListener('click', () => {
    const turns = splitScript($('script-text').value);
    if (!turns.length) {
      $('podcast-note').textContent = 'paste some text to split first';
      return;
    }
    state.lines = turns;
    drawLines();
    $('podcast-note').textContent = `${turns.length} lines`;
  });

  $('add-line').addEventListener('click', () => {
    const last = state.lines[state.lines.length - 1];
    state.lines.push({ speaker: last && last.speaker === 'A' ? 'B' : 'A', text: '' });
    drawLines();
  });

  $('clear-lines').addEventListener('click', () => {
    state.lines = [];
    drawLines();
    $('podcast-note').textContent = '';
  });

  const linesAsTurns = () => state.lines.map((line) => ({ voice: hostVoice(line.speaker), text: line.text.trim() }))
    .filter((turn) => turn.text);

  $('podcast-generate').addEventListener('click', async () => {
    const note = $('podcast-note');
    let turns = linesAsTurns();
    // A labelled dialogue pasted into the script is a script already: it becomes the lines as it is, each
    // name on its host, and is generated without a Split first. Prose still needs Split or lines of its own.
    const dialogue = turns.length ? null : labelledDialogue($('script-text').value);
    if (dialogue) {
      state.lines = dialogue;
      drawLines();
      turns = linesAsTurns();
    }
    if (!turns.length) {
      note.textContent = 'add some lines first (or Split text above)';
      return;
    }
    const script = state.lines.map((line) => ({ speaker: line.speaker, text: line.text.trim() }));
    const voices = [$('host-a').value, $('host-b').value].filter(Boolean);
    state.rendering = true;
    updateButtons();
    note.textContent = `rendering ${turns.length} lines…`;
    try {
      const answer = await invoke('render_podcast', { turns, gapMs: Number($('gap').value), speed: 1 });
      keepAudio('podcast', 'podcast', answer, { script, voices });
      note.textContent = `done in ${secondsText(answer.ms)}s · ${(answer.bytes / 1048576).toFixed(1)} MB`;
    } catch (error) {
      note.textContent = errorText(error);
    } finally {
      state.rendering = false;
      updateButtons();
    }
  });

  $('podcast-download').addEventListener('click', () => {
    if (state.podcast) download(state.podcast, 'podcast', $('podcast-note'));
  });

  $('podcast-save').addEventListener('click', () => {
    if (!state.podcast) return;
    const { script, voices } = state.podcast.labels;
    const text = script.map((line) => `${line.speaker}: ${line.text}`).filter((entry) => entry.length > 3).join('\n');
    const first = script.find((line) => line.text);
    saveToLibrary($('podcast-save'), $('podcast-note'), {
      wavB64: state.podcast.wavB64, kind: 'podcast', title: first ? cut(first.text, 60) : 'Podcast',
      seconds: librarySeconds(state.podcast.bytes), voices, text,
    });
  });

  refreshStatus();
  setInterval(refreshStatus, STATUS_REFRESH_MS);
})();
