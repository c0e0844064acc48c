// The settings page: shows the settings record as controls, captures hotkeys from the keyboard, switches
// launch at login, and saves or resets through native commands. It validates nothing itself: every outcome
// is the native answer, shown in the note.
(function () {
  'use strict';
  const { invoke, listen, errorText } = window.halvane;
  const LINGER_CHOICES = [3000, 6000, 10000, 20000];
  const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'Super', 'OS', 'Hyper', 'AltGraph']);
  const NAMED_KEYS = {
    Enter: 'Return', Tab: 'Tab', Backspace: 'BackSpace', Delete: 'Delete', Insert: 'Insert', Home: 'Home',
    End: 'End', PageUp: 'Page_Up', PageDown: 'Page_Down', ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left',
    ArrowRight: 'Right',
  };
  const DEFAULT_HINT = 'Drag the pill anywhere on screen to place it — that spot is saved as its default. ' +
    'The ✕ on the pill hides it until the next launch (bring it back from the tray).';

  const $ = (id) => document.getElementById(id);
  let record = null;
  let autostart = false;
  let voices = [];
  // The voice the user chose in the picker and has not saved yet; null while the picker only shows the
  // record's voice. That voice may be missing from the list (still downloading), and the picker then shows
  // another: Save keeps the stored voice unless the user chose one.
  let pickedVoice = null;
  // Whether the user moved the rate slider since the record was drawn. The slider holds only its steps
  // within its range, and a stored rate between them or beyond it (the file takes any rate) would otherwise
  // be changed by a save of something else.
  let rateMoved = false;
  let capturing = false;
  let saving = false;

  function readableAccelerator(accelerator) {
    const text = accelerator || '';
    const parts = [];
    const pattern = /<([^>]*)>/g;
    let match;
    let lastEnd = 0;
    while ((match = pattern.exec(text)) !== null) {
      const name = match[1];
      const lower = name.toLowerCase();
      if (lower === 'control' || lower === 'primary') parts.push('Ctrl');
      else if (lower === 'super' || lower === 'meta') parts.push('Super');
      else parts.push(name);
      lastEnd = pattern.lastIndex;
    }
    const key = text.slice(lastEnd).trim();
    if (key) parts.push(key.charAt(0).toUpperCase() + key.slice(1));
    return parts.length ? parts.join(' + ') : '—';
  }

  function voiceLabel(name) {
    return name.replace(/_/g, ' ').replace(/(^|\s)(\S)/g, (all, space, first) => space + first.toUpperCase());
  }

  function acceleratorFromKey(event) {
    if (MODIFIER_KEYS.has(event.key)) return null;
    let modifiers = '';
    if (event.ctrlKey) modifiers += '<Control>';
    if (event.shiftKey) modifiers += '<Shift>';
    if (event.altKey) modifiers += '<Alt>';
    if (event.metaKey) modifiers += '<Super>';
    if (!modifiers) return null;
    let key = null;
    if (event.key === ' ' || event.code === 'Space') key = 'space';
    else if (/^F\d{1,2}$/.test(event.key)) key = event.key;
    else if (NAMED_KEYS[event.key]) key = NAMED_KEYS[event.key];
    else if ([...event.key].length === 1) key = event.key.toLowerCase();
    return key ? modifiers + key : null;
  }

  function setNote(text) { $('note').textContent = text; }

  function placementHint() {
    if (record.widgetX !== undefined && record.widgetX !== null &&
        record.widgetY !== undefined && record.widgetY !== null) {
      return `Custom position saved (${record.widgetX}, ${record.widgetY}). Drag to change, or reset to the corner. ` +
        'The ✕ hides the pill until next launch.';
    }
    return DEFAULT_HINT;
  }

  function showRate(value) { $('rate-label').textContent = Number(value).toFixed(2) + '×'; }

  function drawVoices() {
    const voice = $('voice');
    const wanted = pickedVoice ?? record.voice;
    voice.textContent = '';
    for (const name of voices) {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = voiceLabel(name);
      voice.appendChild(option);
    }
    if (voices.length) voice.value = voices.includes(wanted) ? wanted : voices[0];
  }

  function draw() {
    $('dictation-chip').textContent = readableAccelerator(record.dictationShortcut);
    $('speak-chip').textContent = readableAccelerator(record.speakShortcut);
    $('corner').value = record.widgetCorner;
    $('placement-hint').textContent = placementHint();
    $('auto-paste').checked = !!record.autoPaste;
    $('paste-combo').value = record.pasteCombo;
    $('restore-clipboard').checked = !!record.restoreClipboard;
    $('sound-cues').checked = !!record.soundCues;
    $('linger').value = String(LINGER_CHOICES.includes(record.doneLingerMs) ? record.doneLingerMs : 6000);
    drawVoices();
    $('rate').value = String(record.speakingRate);
    showRate(record.speakingRate);
    rateMoved = false;
    $('autostart').checked = autostart;
    $('page').hidden = false;
  }

  function capture(member, chip, button) {
    if (capturing) return;
    capturing = true;
    button.textContent = 'Press keys…';
    const onKey = (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === 'Escape') {
        finish();
        return;
      }
      const accelerator = acceleratorFromKey(event);
      if (!accelerator) return;
      record[member] = accelerator;
      chip.textContent = readableAccelerator(accelerator);
      finish();
    };
    function finish() {
      window.removeEventListener('keydown', onKey, true);
      capturing = false;
      button.textContent = 'Change';
    }
    window.addEventListener('keydown', onKey, true);
  }

  async function save() {
    // A click while a save runs does nothing: the save reads the settings again before it sends them, and
    // two quick clicks would otherwise both get past that read and send them twice.
    if (saving) return;
    saving = true;
    $('save').disabled = true;
    try {
      await saveSettings();
    } finally {
      saving = false;
      $('save').disabled = false;
    }
  }

  async function saveSettings() {
    let latest = record;
    try {
      latest = await invoke('get_settings');
    } catch (error) {
      latest = record;
    }
    const next = Object.assign({}, record);
    delete next.widgetX;
    delete next.widgetY;
    if (latest.widgetX !== undefined && latest.widgetX !== null) next.widgetX = latest.widgetX;
    if (latest.widgetY !== undefined && latest.widgetY !== null) next.widgetY = latest.widgetY;
    next.autoPaste = $('auto-paste').checked;
    next.pasteCombo = $('paste-combo').value;
    next.restoreClipboard = $('restore-clipboard').checked;
    next.soundCues = $('sound-cues').checked;
    next.widgetCorner = $('corner').value;
    next.doneLingerMs = Number($('linger').value);
    if (pickedVoice !== null) next.voice = pickedVoice;
    if (rateMoved) next.speakingRate = Number($('rate').value);
    setNote('saving…');
    try {
      const answer = await invoke('set_settings', { newSettings: next });
      record = next;
      if (pickedVoice === next.voice) pickedVoice = null;
      if (next.speakingRate === Number($('rate').value)) rateMoved = false;
      setNote(answer && answer.note ? 'saved — ' + answer.note : 'saved ✓');
    } catch (error) {
      setNote(errorText(error));
    }
  }

  async function resetDefaults() {
    setNote('resetting…');
    try {
      const answer = await invoke('reset_settings');
      record = answer.settings;
      pickedVoice = null;
      draw();
      setNote(answer.note ? 'reset — ' + answer.note : 'reset to defaults ✓');
    } catch (error) {
      setNote(errorText(error));
    }
  }

  async function resetCorner() {
    try {
      await invoke('reset_widget_position');
      delete record.widgetX;
      delete record.widgetY;
      $('placement-hint').textContent = 'Back at its corner. Drag the pill anywhere to set a new default.';
    } catch (error) {
      setNote(errorText(error));
    }
  }

  async function switchAutostart() {
    const wanted = $('autostart').checked;
    try {
      await invoke('set_autostart', { enabled: wanted });
      autostart = wanted;
    } catch (error) {
      setNote(errorText(error));
      $('autostart').checked = autostart;
    }
  }

  async function load() {
    const [settings, enabled, names] = await Promise.all([
      invoke('get_settings'),
      invoke('get_autostart').catch(() => false),
      invoke('list_voices').catch(() => []),
    ]);
    record = settings;
    autostart = enabled === true;
    voices = Array.isArray(names) ? names : [];
    draw();
  }

  // The voices still downloading at load arrive later; the window is hidden rather than closed, so the list
  // is read again whenever it is shown.
  async function reloadVoices() {
    const names = await invoke('list_voices').catch(() => null);
    if (!Array.isArray(names) || record === null) return;
    voices = names;
    drawVoices();
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') reloadVoices();
  });

  // A hotkey that another program held at start-up is reported here once.
  listen('hv-hotkey-problem', ({ payload }) => setNote(payload));

  $('dictation-change').addEventListener('click', () =>
    capture('dictationShortcut', $('dictation-chip'), $('dictation-change')));
  $('speak-change').addEventListener('click', () => capture('speakShortcut', $('speak-chip'), $('speak-change')));
  $('rate').addEventListener('input', () => {
    rateMoved = true;
    showRate($('rate').value);
  });
  $('voice').addEventListener('change', () => { pickedVoice = $('voice').value; });
  $('save').addEventListener('click', save);
  $('reset-defaults').addEventListener('click', resetDefaults);
  $('reset-corner').addEventListener('click', resetCorner);
  $('autostart').addEventListener('change', switchAutostart);
  $('close').addEventListener('click', () => invoke('hide_window', { label: 'settings' }).catch(() => {}));

  load().catch(() => {});
})();
