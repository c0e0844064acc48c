// The speak popup: paste a text and hear it at once. Ctrl+Enter (or Meta+Enter) speaks, Escape hides the
// popup; hiding keeps the page, so the text is there at the next opening, selected so that a paste
// replaces it. The voice and speed come from the settings when the page loads.
(function () {
  'use strict';
  const { invoke, listen, errorText } = window.halvane;
  const { fillVoices, playWav, speedText, secondsText } = window.halvaneSpeech;

  document.getElementById('root').innerHTML = `
<textarea id="text" rows="3" placeholder="Paste or type text to speak…  (Ctrl+Enter to speak, Esc to close)"></textarea>
<div class="row">
  <select id="voice" title="Voice"></select>
  <label class="speed">Speed <span id="speed-label" class="value">1.0×</span>
    <input id="speed" type="range" min="0.5" max="2" step="0.05" value="1"></label>
  <button id="speak" class="accent">Speak</button>
</div>
<p id="note" class="note"></p>
<audio id="player" hidden></audio>`;

  const text = document.getElementById('text');
  const voice = document.getElementById('voice');
  const speed = document.getElementById('speed');
  const speedLabel = document.getElementById('speed-label');
  const button = document.getElementById('speak');
  const note = document.getElementById('note');
  let busy = false;
  const ENGINE_WATCH_MS = 5000;

  async function speak() {
    const words = text.value.trim();
    if (!words) {
      note.textContent = 'enter some text';
      return;
    }
    if (busy) return;
    busy = true;
    button.disabled = true;
    note.textContent = 'synthesizing…';
    try {
      const answer = await invoke('synthesize', { text: words, voice: voice.value, speed: Number(speed.value) });
      playWav(document.getElementById('player'), answer.wavB64);
      note.textContent = `done in ${secondsText(answer.ms)}s`;
    } catch (error) {
      note.textContent = errorText(error);
    } finally {
      busy = false;
      button.disabled = false;
    }
  }

  button.addEventListener('click', speak);
  speed.addEventListener('input', () => { speedLabel.textContent = speedText(speed.value); });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      speak();
    } else if (event.key === 'Escape') {
      invoke('hide_window', { label: 'speak' }).catch(() => {});
    }
  });
  // The voices on disk change while the app runs (first-run downloads, voices added by hand), so the list is
  // read again at every opening and once the engine has become ready; the chosen voice stays chosen.
  async function loadVoices(preferred) {
    const voices = await invoke('list_voices').catch(() => []);
    if (Array.isArray(voices) && voices.length) fillVoices(voice, voices.map(String), preferred);
  }

  listen('hv-speak-open', () => {
    text.focus();
    text.select();
    loadVoices(voice.value);
  });

  // Until the engine answers, its status is asked every few seconds; the first answer that finds it ready
  // reloads the voices, and the asking stops.
  async function watchEngine() {
    const status = await invoke('engine_status').catch(() => null);
    if (status && status.reachable === true) {
      loadVoices(voice.value);
      return;
    }
    setTimeout(watchEngine, ENGINE_WATCH_MS);
  }

  async function load() {
    const settings = await invoke('get_settings').catch(() => null);
    await loadVoices(settings && settings.voice);
    if (settings && typeof settings.speakingRate === 'number') {
      speed.value = settings.speakingRate;
      speedLabel.textContent = speedText(settings.speakingRate);
    }
    text.focus();
    watchEngine();
  }
  load();
})();
