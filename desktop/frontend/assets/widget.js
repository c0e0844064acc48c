// The floating pill. It mirrors the dictation controller's "hv-state" events and holds no dictation logic:
// a click toggles dictation, its buttons open the history and settings windows or hide it, and a drag of
// the window is remembered as the widget's position. A busy phase whose end event was missed is repaired by
// asking the controller for its phase.
(function () {
  'use strict';
  const { invoke, listen, escapeText } = window.halvane;
  const BUSY_CHECK_MS = 2500;
  const CLOCK_TICK_MS = 1000;
  const BUTTONS = [
    { command: 'open_history', glyph: '☰', tip: 'History — every recording is kept', extraClass: '' },
    { command: 'open_settings', glyph: '⚙', tip: 'Settings', extraClass: '' },
    { command: 'hide_widget', glyph: '✕', tip: 'Hide until next launch (drag to move; hotkey still works)',
      extraClass: ' close' },
  ];
  const DELIVERY_LINES = { pasted: 'pasted ✓', copied: 'copied — press Ctrl+V' };

  const root = document.getElementById('root');
  let state = { phase: 'idle' };
  let clockTimer = null;
  let dragPressed = false;
  let dragPosition = null;

  const ignore = () => {};
  const clockText = (seconds) => `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;

  // The two lines of the label as markup, or null for a phase the pill does not know.
  function labelFor(record) {
    switch (record.phase) {
      case 'idle':
        return ['Halvane', 'hotkey or click to dictate'];
      case 'recording':
        return [`<span class="mono" id="clock">${clockText(0)}</span>`, 'recording — click to stop'];
      case 'busy':
        return ['Transcribing…', 'text will be pasted at your cursor'];
      case 'done':
        return [record.text ? escapeText(record.text) : '(no speech)',
          DELIVERY_LINES[record.delivered] || 'heard nothing'];
      case 'error':
        return [escapeText(record.message ?? ''), 'try again'];
      default:
        return null;
    }
  }

  function stopClock() {
    if (clockTimer !== null) clearInterval(clockTimer);
    clockTimer = null;
  }

  function startClock() {
    let seconds = 0;
    clockTimer = setInterval(() => {
      seconds += 1;
      const clock = document.getElementById('clock');
      if (clock) clock.textContent = clockText(seconds);
    }, CLOCK_TICK_MS);
  }

  function render(record) {
    stopClock();
    const label = labelFor(record);
    if (!label) return;
    const buttons = BUTTONS.map((b) =>
      `<button class="gear${b.extraClass}" data-command="${b.command}" title="${b.tip}">${b.glyph}</button>`).join('');
    root.innerHTML = `<div id="pill" class="pill ${record.phase}" data-drag-region><span class="dot"></span>` +
      `<div class="label"><div class="main">${label[0]}</div><div class="sub">${label[1]}</div></div>${buttons}</div>`;
    const pill = document.getElementById('pill');
    pill.addEventListener('click', () => invoke('ui_toggle').catch(ignore));
    for (const button of pill.querySelectorAll('button')) {
      button.addEventListener('click', (event) => {
        // A button never reaches the pill, so it never toggles dictation.
        event.stopPropagation();
        invoke(button.dataset.command).catch(ignore);
      });
    }
    if (record.phase === 'recording') startClock();
  }

  function show(record) {
    state = record && typeof record === 'object' ? record : {};
    render(state);
  }

  async function checkBusy() {
    if (state.phase !== 'busy') return;
    const asked = state;
    let phase;
    try {
      phase = await invoke('dictation_phase');
    } catch (error) {
      return;
    }
    // An event that arrived while the question was out is newer than the answer.
    if (state !== asked || phase === 'busy') return;
    show({ phase: phase === 'recording' || phase === 'starting' ? 'recording' : 'idle' });
  }

  listen('hv-state', ({ payload }) => show(payload));
  listen('window-moved', ({ payload }) => {
    if (dragPressed && payload && Number.isInteger(payload.x) && Number.isInteger(payload.y)) {
      dragPosition = { x: payload.x, y: payload.y };
    }
  });
  window.addEventListener('mousedown', (event) => {
    if (event.target instanceof Element && event.target.closest('button')) return;
    dragPressed = true;
    dragPosition = null;
  });
  window.addEventListener('mouseup', () => {
    if (dragPressed && dragPosition) invoke('save_widget_position', dragPosition).catch(ignore);
    dragPressed = false;
    dragPosition = null;
  });

  show(state);
  setInterval(checkBusy, BUSY_CHECK_MS);
})();
