// The library: one card per kept voiceover or podcast of `library_list` (newest first) with play, save to
// disk and delete, a kind filter, and the storage section: local disk or Cloudflare R2, the R2 credentials
// with a test, and the move of existing files to the chosen store. The page is redrawn whole from its state
// whenever the data or the filter changes; every text that comes from an item or the status is escaped.
(function () {
  'use strict';
  const { invoke, listen, errorText, escapeText, timeText, durationText } = window.halvane;
  const R2_DOMAIN = 'r2.cloudflarestorage.com';
  const MIGRATE_HINT = 'Files stay where they were saved until you move them.';
  const KEY_PLACES = {
    'secret-service': 'The secret access key is stored encrypted; its key is in the Secret Service keyring.',
    'key-file': 'The secret access key is stored encrypted; no Secret Service answered, so its key is in a ' +
      'private key file of this app.',
  };
  const FIELDS = [
    ['accountId', 'r2-account', 'Account ID', 'text'],
    ['bucket', 'r2-bucket', 'Bucket', 'text'],
    ['accessKeyId', 'r2-access', 'Access Key ID', 'password'],
    ['secretAccessKey', 'r2-secret', 'Secret Access Key', 'password'],
  ];

  const page = document.getElementById('page');
  let items = [];
  let status = null;
  let filter = 'all';
  let storageOpen = false;
  let migrateNote = MIGRATE_HINT;
  let newestLoad = 0;
  // The native side's text when the list could not be read: shown instead of the list, never as an empty one.
  let listError = null;
  // The players that Play opened, by item id. The list is drawn whole, so every redraw moves each into its
  // item's new card; moved within the same task, the audio goes on playing (one whose item the filter hides
  // is paused until it is shown again). An item gone from the list takes its player with it.
  const players = new Map();
  let cards = new Map();  // item id -> its card drawn now
  // What the user has typed into the storage fields and not yet saved, by field name: every redraw puts it
  // back, so a filter click or a reload never throws away a half-typed secret.
  let typed = {};
  // The storage commands still running. The section is drawn from them, so a redraw meanwhile (a filter
  // click, a reload) keeps their buttons disabled and their notes saying what runs, and a click on a
  // running one does nothing.
  const running = { test: false, save: false, migrate: false };
  const RUNNING_BUTTONS = { test: 'r2-test', save: 'r2-save', migrate: 'migrate' };

  function sizeText(bytes) {
    if (bytes >= 1000000) return `${(bytes / 1048576).toFixed(1)} MB`;
    return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  }

  function metaText(item) {
    const parts = [timeText(item.atMs)];
    if (item.seconds) parts.push(durationText(item.seconds));
    if (item.bytes) parts.push(sizeText(item.bytes));
    if (Array.isArray(item.voices) && item.voices.length) parts.push(item.voices.join(', '));
    return parts.join(' · ');
  }

  // Letters a-z and A-Z, digits, space, "_" and "-" stay; the kind names a title with none of them.
  function exportName(item) {
    const name = String(item.title).replace(/[^a-zA-Z0-9 _-]/gu, '_').slice(0, 60);
    return (name || item.kind) + '.wav';
  }

  function storageLabel() {
    if (!status) return '…';
    return status.backend === 'r2' ? 'R2 · ' + status.bucket : 'Local disk';
  }

  function cardMarkup(item) {
    const podcast = item.kind === 'podcast';
    const r2 = item.backend === 'r2';
    return '<article class="card"><div class="top">' +
      `<span class="badge ${podcast ? 'podcast' : 'voiceover'}">${podcast ? 'Podcast' : 'Voiceover'}</span>` +
      `<span class="title">${escapeText(item.title)}</span>` +
      `<span class="store" title="stored on ${r2 ? 'Cloudflare R2' : 'local disk'}">${r2 ? 'R2' : 'Local'}</span>` +
      `</div><div class="meta">${escapeText(metaText(item))}</div><div class="player" hidden></div>` +
      '<div class="actions"><button data-action="play">▶ Play</button>' +
      '<button data-action="save">Save to disk</button>' +
      '<button data-action="delete" class="danger">Delete</button><span class="note"></span></div></article>';
  }

  function fieldMarkup([name, id, label, type]) {
    const field = (status.r2Fields || []).find((f) => f.name === name);
    const secret = type === 'password';
    const value = escapeText(name in typed ? typed[name] : secret ? '' : status[name] ?? '');
    let placeholder = '';
    if (name === 'accountId') placeholder = 'the part before .' + R2_DOMAIN;
    else if (name === 'bucket') placeholder = 'bucket name';
    else if (field && field.set === true) placeholder = 'saved — leave blank to keep';
    return `<label>${label}<input id="${id}" type="${type}" value="${value}" placeholder="${placeholder}"` +
      ' autocomplete="off" spellcheck="false"></label>';
  }

  const disabledIf = (busy) => (busy ? ' disabled' : '');

  function storageMarkup() {
    const disk = status.backend !== 'r2';
    const diskLine = disk ? escapeText(status.location) : 'on this machine';
    const r2Line = status.r2Configured ? escapeText(status.bucket || 'configured') : 'not configured';
    const keyPlace = KEY_PLACES[status.secretKeyPlace];
    return `<section id="storage"${storageOpen ? '' : ' hidden'}><h2>File storage</h2>` +
      '<p class="muted">Choose where new podcasts and voiceovers are kept. Local disk needs nothing; R2 keeps them ' +
      "in your own Cloudflare bucket so they're available on every machine.</p>" +
      '<div class="choices">' +
      `<button class="choice${disk ? ' active' : ''}" data-choice="disk"><strong>Local disk</strong>` +
      `<span>${diskLine}</span></button>` +
      `<button class="choice${disk ? '' : ' active'}" data-choice="r2"><strong>Cloudflare R2</strong>` +
      `<span>${r2Line}</span></button></div>` +
      `<div class="form">${FIELDS.map(fieldMarkup).join('')}</div>` +
      `<div class="row"><button id="r2-test"${disabledIf(running.test)}>Test</button>` +
      `<button id="r2-save" class="accent"${disabledIf(running.save)}>Save &amp; use R2</button>` +
      `<span id="r2-note" class="note">${running.save ? 'saving…' : running.test ? 'testing…' : ''}</span></div>` +
      (keyPlace ? `<p class="muted small" id="key-place">${keyPlace}</p>` : '') +
      `<div class="row"><button id="migrate"${disabledIf(running.migrate)}>Move existing files to ` +
      `${disk ? 'local disk' : 'R2'}</button>` +
      `<span id="migrate-note" class="note">${running.migrate ? 'moving…' : escapeText(migrateNote)}</span></div>` +
      '</section>';
  }

  function listMarkup() {
    if (listError !== null) return `<p class="error">The library could not be read: ${escapeText(listError)}</p>`;
    const shown = items.filter((item) => filter === 'all' || item.kind === filter);
    if (shown.length) return shown.map(cardMarkup).join('');
    if (items.length) return '<p class="empty">Nothing in this filter.</p>';
    return '<p class="empty">No saved audio yet. Generate a voiceover or podcast, then choose ' +
      '<b>Save to Library</b>.</p>';
  }

  function draw() {
    const filters = [['all', 'All'], ['podcast', 'Podcasts'], ['voiceover', 'Voiceovers']].map(([value, caption]) =>
      `<button data-filter="${value}"${value === filter ? ' class="active"' : ''}>${caption}</button>`).join('');
    page.innerHTML = '<header><div><h1>Library</h1><p class="muted">Podcasts and voiceovers you\'ve kept.</p></div>' +
      `<div class="tools"><button id="storage-toggle" aria-expanded="${storageOpen}">Storage: ` +
      `${escapeText(storageLabel())}</button><button id="refresh" title="Refresh">↻</button></div></header>` +
      (status ? storageMarkup() : '') +
      `<nav class="filters">${filters}</nav><section id="list">${listMarkup()}</section>`;
    document.getElementById('refresh').addEventListener('click', load);
    document.getElementById('storage-toggle').addEventListener('click', () => {
      storageOpen = !storageOpen;
      draw();
    });
    page.querySelectorAll('[data-filter]').forEach((button) => button.addEventListener('click', () => {
      filter = button.dataset.filter;
      draw();
    }));
    const shown = items.filter((item) => filter === 'all' || item.kind === filter);
    for (const id of players.keys()) {
      if (!items.some((item) => item.id === id)) players.delete(id);
    }
    cards = new Map();
    page.querySelectorAll('.card').forEach((card, index) => {
      for (const button of card.querySelectorAll('button')) {
        button.addEventListener('click', () => CARD_ACTIONS[button.dataset.action](shown[index], card, button));
      }
      const { id } = shown[index];
      if (cards.has(id)) return;  // a second item of one id has no player of its own
      cards.set(id, card);
      if (players.has(id)) showPlayer(card, players.get(id));
    });
    if (status) wireStorage();
  }

  async function load() {
    const ticket = ++newestLoad;
    let failure = null;
    const [list, state] = await Promise.all([
      invoke('library_list').catch((error) => {
        failure = errorText(error);
        return [];
      }),
      invoke('storage_status').catch(() => null),
    ]);
    // An older load that answers late must not draw over a newer one.
    if (ticket !== newestLoad) return;
    listError = failure;
    items = Array.isArray(list) ? list.filter((item) => item && typeof item === 'object') : [];
    status = state && typeof state === 'object' ? state : null;
    draw();
  }

  // Runs a button's command with its note: `start` text while it runs, the error text when it fails.
  async function withButton(button, note, start, work) {
    button.disabled = true;
    if (start !== null) note.textContent = start;
    try {
      await work();
    } catch (error) {
      note.textContent = errorText(error);
    }
    button.disabled = false;
  }

  function showPlayer(card, audio) {
    const player = card.querySelector('.player');
    player.replaceChildren(audio);
    player.hidden = false;
  }

  const CARD_ACTIONS = {
    play(item, card, button) {
      const note = card.querySelector('.note');
      return withButton(button, note, 'loading…', async () => {
        const answer = await invoke('library_play', { id: item.id });
        // A redraw while the audio loaded has replaced the card: the player goes into the one drawn now, if
        // the item is still shown.
        const shownCard = cards.get(item.id);
        const audio = document.createElement('audio');
        audio.controls = true;
        audio.autoplay = shownCard !== undefined;
        audio.src = 'data:audio/wav;base64,' + answer.wavB64;
        if (items.some((listed) => listed.id === item.id)) players.set(item.id, audio);
        if (shownCard) showPlayer(shownCard, audio);
        note.textContent = '';
      });
    },
    save(item, card, button) {
      const note = card.querySelector('.note');
      return withButton(button, note, null, async () => {
        const answer = await invoke('library_export', { id: item.id, name: exportName(item) });
        note.textContent = 'saved → ' + answer.path;
      });
    },
    delete(item, card, button) {
      return withButton(button, card.querySelector('.note'), null, async () => {
        await invoke('library_delete', { id: item.id });
        await load();
      });
    },
  };

  function r2Config() {
    const value = (id) => document.getElementById(id).value;
    return {
      accountId: value('r2-account').trim(),
      bucket: value('r2-bucket').trim(),
      accessKeyId: value('r2-access'),
      secretAccessKey: value('r2-secret'),
    };
  }

  function wireStorage() {
    for (const [name, id] of FIELDS) {
      const input = document.getElementById(id);
      input.addEventListener('input', () => { typed[name] = input.value; });
    }
    const r2Note = document.getElementById('r2-note');
    page.querySelectorAll('[data-choice]').forEach((button) => button.addEventListener('click', async () => {
      const useR2 = button.dataset.choice === 'r2';
      if (useR2 && status.r2Configured !== true) {
        r2Note.textContent = 'Fill in and save your R2 credentials first.';
        return;
      }
      try {
        status = await invoke('storage_use_r2', { useR2 });
        draw();
      } catch (error) {
        r2Note.textContent = errorText(error);
      }
    }));
    document.getElementById('r2-test').addEventListener('click', async () => {
      if (!start('test', 'r2-note', 'testing…')) return;
      let outcome;
      try {
        const answer = await invoke('storage_test_r2', { cfg: r2Config() });
        outcome = '✓ ' + answer.message;
      } catch (error) {
        outcome = errorText(error);
      }
      finish('test', 'r2-note', outcome);
    });
    document.getElementById('r2-save').addEventListener('click', async () => {
      if (!start('save', 'r2-note', 'saving…')) return;
      let answer;
      try {
        answer = await invoke('storage_configure_r2', { cfg: r2Config(), useR2: true });
      } catch (error) {
        finish('save', 'r2-note', errorText(error));
        return;
      }
      running.save = false;
      status = answer;
      typed = {};
      draw();
    });
    document.getElementById('migrate').addEventListener('click', async () => {
      if (!start('migrate', 'migrate-note', 'moving…')) return;
      let answer;
      try {
        answer = await invoke('storage_migrate');
      } catch (error) {
        migrateNote = errorText(error);
        finish('migrate', 'migrate-note', migrateNote);
        return;
      }
      const failed = Array.isArray(answer.failed) ? answer.failed : [];
      migrateNote = failed.length
        ? `moved ${answer.moved}, ${failed.length} failed: ${failed[0]}`
        : `moved ${answer.moved} file(s) to ${answer.backend}`;
      finish('migrate', 'migrate-note', migrateNote);
      await load();
    });
  }

  // Marks the storage command `name` running and shows it on the button and note drawn now; false when it
  // already runs.
  function start(name, noteId, text) {
    if (running[name]) return false;
    running[name] = true;
    showStorageCommand(name, noteId, text);
    return true;
  }

  function finish(name, noteId, text) {
    running[name] = false;
    showStorageCommand(name, noteId, text);
  }

  // A redraw while the command ran has replaced its button and note, or taken the section away when the
  // status could not be read: the ones drawn now are looked up.
  function showStorageCommand(name, noteId, text) {
    const button = document.getElementById(RUNNING_BUTTONS[name]);
    if (button) button.disabled = running[name];
    const note = document.getElementById(noteId);
    if (note) note.textContent = text;
  }

  // Closing the window only hides it, and the other windows save to the library: the list is read again
  // whenever the window is shown and whenever a save anywhere changed the library.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') load();
  });
  listen('hv-library-changed', load);

  load();
})();
