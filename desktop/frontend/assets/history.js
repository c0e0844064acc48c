// The dictation history: one card per entry of `history_list`, newest first, with play, copy, retry, save
// and delete. Every operation is a native command; the page only shows its outcome in the card's note and
// reloads the list when the entries changed. The program sends "hv-history-changed" whenever history.json
// changes (a dictation, a retry, a deletion), also while the window is hidden, so the list is current when
// the window opens; while a dictation is still being recorded or transcribed the list is also reloaded every
// few seconds.
(function () {
  'use strict';
  const { invoke, listen, errorText, escapeText, timeText, durationText } = window.halvane;
  const RELOAD_CHECK_MS = 3000;
  const BADGE_CLASSES = {
    done: 'ok', failed: 'warn', interrupted: 'warn', recording: 'active', transcribing: 'active',
  };
  const PLACEHOLDERS = { transcribing: 'transcribing…', recording: 'recording…' };
  const EMPTY_LINE = 'No recordings yet. Press your dictation hotkey to start.';

  const page = document.getElementById('page');
  let entries = [];
  let newestReload = 0;
  // The native side's text when the list could not be read: shown instead of the list, never as an empty one.
  let listError = null;

  const inProgress = (entry) => entry.status === 'recording' || entry.status === 'transcribing';
  const hasText = (entry) => typeof entry.text === 'string' && entry.text !== '';

  function metaText(entry) {
    let meta = timeText(entry.atMs);
    const seconds = Number.isInteger(entry.seconds) ? entry.seconds : 0;
    if (seconds !== 0) meta += ' · ' + durationText(seconds);
    if (entry.delivered !== undefined && entry.delivered !== null && entry.delivered !== 'nothing') {
      meta += ' · ' + entry.delivered;
    }
    return meta;
  }

  function bodyMarkup(entry) {
    if (entry.status === 'failed' || entry.status === 'interrupted') {
      return `<div class="body error">${escapeText(entry.error || 'failed')}</div>`;
    }
    if (hasText(entry)) return `<div class="body text">${escapeText(entry.text)}</div>`;
    return `<div class="body placeholder">${PLACEHOLDERS[entry.status] || '(no speech)'}</div>`;
  }

  // The buttons of a card by action, in their order, each with whether the entry offers it.
  function actionsOf(entry) {
    const audio = entry.hasAudio === true;
    return [
      ['play', '▶ Play', audio],
      ['copy', 'Copy', hasText(entry)],
      ['retry', 'Retry', audio && !inProgress(entry)],
      ['save', 'Save audio', audio],
      ['delete', 'Delete', true],
    ].filter(([, , shown]) => shown);
  }

  function cardMarkup(entry) {
    const badge = BADGE_CLASSES[entry.status] || '';
    const buttons = actionsOf(entry).map(([action, caption]) =>
      `<button data-action="${action}"${action === 'delete' ? ' class="danger"' : ''}>${caption}</button>`).join('');
    return '<article class="card">' +
      `<div class="meta"><span class="badge ${badge}">${escapeText(entry.status)}</span>` +
      `<span class="when">${escapeText(metaText(entry))}</span>` +
      (entry.hasAudio === true ? '<span class="saved">🎙 saved</span>' : '') + '</div>' +
      bodyMarkup(entry) + `<div class="actions">${buttons}<span class="note"></span></div></article>`;
  }

  // The page is built once; a reload redraws only the cards whose entry changed, so the player keeps
  // playing and the notes of the other cards stay.
  page.innerHTML = '<header><div><h1>History</h1>' +
    '<p class="muted">Every dictation is kept until it has a transcript — retry anything.</p></div>' +
    '<div class="tools"><button id="refresh">Refresh</button><button id="clear" class="danger">Clear all</button>' +
    '</div></header><section id="list"></section><audio id="player" hidden></audio>';
  const list = document.getElementById('list');
  let drawn = new Map();  // entry id -> {card, markup}

  function makeCard(entry, markup) {
    const holder = document.createElement('div');
    holder.innerHTML = markup;
    const card = holder.firstElementChild;
    for (const button of card.querySelectorAll('button')) {
      button.addEventListener('click', () => ACTIONS[button.dataset.action](card.entry, card, button));
    }
    return card;
  }

  // The button of a card that has the keyboard focus: its card and the actions of that card up to it. A
  // button disabled while it had the focus (Retry, while it runs) has given the focus back to the page, yet
  // Tab goes on from it: it counts as focused.
  let lastFocused = null;
  list.addEventListener('focusin', (event) => { lastFocused = event.target; });
  function focusedButton() {
    const active = document.activeElement;
    let button = active && active.tagName === 'BUTTON' ? active : null;
    if (!button && (!active || active === document.body) && lastFocused && lastFocused.disabled) button = lastFocused;
    const card = button ? button.closest('.card') : null;
    if (!card) return null;
    const actions = [...card.querySelectorAll('button')].map((b) => b.dataset.action);
    return { card, actions: actions.slice(0, actions.indexOf(button.dataset.action) + 1) };
  }

  // A redrawn card keeps the keyboard focus of the one it replaces: on the same button, or, where that one is
  // gone (Retry while the entry is transcribing), on the nearest one before it, so that Tab goes on from
  // the same place. The list now changes while it is open, under the user's hands.
  function keepFocus(focused) {
    if (!focused || focused.card.isConnected) return;
    const card = drawn.get(focused.card.entry.id)?.card;
    if (!card) return;
    for (const action of focused.actions.reverse()) {
      const button = card.querySelector(`button[data-action="${action}"]`);
      if (button) {
        button.focus();
        return;
      }
    }
  }

  function draw() {
    if (listError !== null) {
      drawn = new Map();
      list.innerHTML = `<p class="error">The history could not be read: ${escapeText(listError)}</p>`;
      return;
    }
    if (!entries.length) {
      drawn = new Map();
      list.innerHTML = `<p class="empty">${EMPTY_LINE}</p>`;
      return;
    }
    const focused = focusedButton();
    const next = new Map();
    const wanted = entries.map((entry) => {
      const markup = cardMarkup(entry);
      const old = drawn.get(entry.id);
      const card = old && old.markup === markup && !next.has(entry.id) ? old.card : makeCard(entry, markup);
      card.entry = entry;
      next.set(entry.id, { card, markup });
      return card;
    });
    wanted.forEach((card, index) => {
      if (list.children[index] !== card) list.insertBefore(card, list.children[index] || null);
    });
    while (list.children.length > wanted.length) list.lastElementChild.remove();
    drawn = next;
    keepFocus(focused);
  }

  async function reload() {
    const ticket = ++newestReload;
    let list;
    let failure = null;
    try {
      list = await invoke('history_list');
    } catch (error) {
      failure = errorText(error);
      list = [];
    }
    // An older request that answers late must not draw over a newer one.
    if (ticket !== newestReload) return;
    listError = failure;
    entries = Array.isArray(list) ? list.filter((entry) => entry && typeof entry === 'object') : [];
    draw();
  }

  async function clearAll() {
    if (!entries.length) return;
    await invoke('history_clear').catch(() => {});
    await reload();
  }

  // Enables a button disabled while its command ran; the keyboard focus it gave away then comes back to it,
  // unless the user has moved it meanwhile.
  function enableAgain(button) {
    const focusGone = !document.activeElement || document.activeElement === document.body;
    button.disabled = false;
    if (focusGone && lastFocused === button && button.isConnected) button.focus();
  }

  const ACTIONS = {
    async play(entry, card) {
      const note = card.querySelector('.note');
      note.textContent = 'loading…';
      try {
        const answer = await invoke('history_audio', { id: entry.id });
        const player = document.getElementById('player');
        player.src = 'data:audio/wav;base64,' + answer.wavB64;
        Promise.resolve().then(() => player.play()).catch(() => {});
        note.textContent = '';
      } catch (error) {
        note.textContent = errorText(error);
      }
    },
    async copy(entry, card) {
      const note = card.querySelector('.note');
      try {
        await navigator.clipboard.writeText(entry.text);
        note.textContent = 'copied';
      } catch (error) {
        note.textContent = errorText(error);
      }
    },
    async retry(entry, card, button) {
      const note = card.querySelector('.note');
      note.textContent = 'transcribing…';
      button.disabled = true;
      let answer;
      try {
        answer = await invoke('history_retry', { id: entry.id });
      } catch (error) {
        note.textContent = errorText(error);
        enableAgain(button);
        return;
      }
      note.textContent = answer && answer.ok === true ? 'done ✓' : 'failed: ' + ((answer && answer.error) ?? '');
      // Enabled before the reload: a card whose entry comes back as it was is kept, button and all.
      enableAgain(button);
      await reload();
    },
    async save(entry, card) {
      const note = card.querySelector('.note');
      try {
        const answer = await invoke('history_export', { id: entry.id, name: 'dictation-' + entry.id + '.wav' });
        note.textContent = 'saved → ' + answer.path;
      } catch (error) {
        note.textContent = errorText(error);
      }
    },
    async delete(entry, card) {
      try {
        await invoke('history_delete', { id: entry.id });
      } catch (error) {
        card.querySelector('.note').textContent = errorText(error);
        return;
      }
      await reload();
    },
  };

  document.getElementById('refresh').addEventListener('click', reload);
  document.getElementById('clear').addEventListener('click', clearAll);
  listen('hv-history-changed', reload);
  reload();
  setInterval(() => {
    if (entries.some(inProgress)) reload();
  }, RELOAD_CHECK_MS);
})();
