// The page shell: which view shows, the status line, the session log and the interface language.
import { TASK_LABELS } from '../catalogue.js';
import { dictionaries, choose_language, make_translator } from '../i18n.js';
import { status_line } from '../status.js';

export const LANGUAGES = dictionaries(import.meta.glob('../../lang/lang_*.json', { eager: true, import: 'default' }));
const LOG_LINES = 200;
const LANGUAGE_KEY = 'mellorin.ui.language';

// Writes (or, with undefined, removes) one key of the page's browser storage.
export function remember(key, value) {
  try {
    if (value === undefined) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // storage refused: the page works without it
  }
}

export class PageStore {
  view = $state('studio');
  status = $state(status_line());
  session_log = $state([]);
  language = $state('en');
  languages = LANGUAGES;
  t = $derived(make_translator(LANGUAGES, this.language));
  #workflow;
  // A status belongs to where it was given: a view, and in the Studio its workflow, since a workflow's
  // output goes when another is chosen. Anywhere else shows its own (Ready).
  place = $derived(this.place_of(this.view));
  shown_status = $derived(this.status.place === this.place ? this.status : status_line());

  // workflow: the Studio's current workflow id, read when a status is placed.
  constructor(workflow = () => '') {
    this.#workflow = workflow;
  }

  place_of(view) {
    return view === 'studio' ? `studio/${this.#workflow()}` : view;
  }

  log(message) {
    this.session_log = [`${new Date().toLocaleTimeString()}  ${message}`, ...this.session_log].slice(0, LOG_LINES);
  }

  set_status(message, kind = 'plain', place = this.place) {
    this.status = { ...status_line(message, kind), place };
  }

  // The status line of an operation that outlives a change of view or workflow (a run, live transcription,
  // a load, a download): its statuses stay where it began, in `view` (the current one unless given).
  reporter(view = this.view) {
    const place = this.place_of(view);
    return (message, kind = 'plain') => this.set_status(message, kind, place);
  }

  task_label(task) {
    if (!task) return this.t('studio.title');
    return this.t(`task.${task}`, {}, TASK_LABELS[task] ?? task);
  }

  // The stored language, else the browser's preferred ones.
  restore_language() {
    const stored = localStorage.getItem(LANGUAGE_KEY);
    this.language = choose_language(LANGUAGES, stored ? [stored] : navigator.languages ?? []);
    document.documentElement.lang = this.language;
  }

  pick_language(code) {
    this.language = choose_language(LANGUAGES, [code]);
    remember(LANGUAGE_KEY, this.language);
    document.documentElement.lang = this.language;
  }
}
