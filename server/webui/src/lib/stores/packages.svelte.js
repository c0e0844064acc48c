// Model packages: which package each studio entry uses, the installed inventory with sizes, install jobs
// and their progress, and the Models view's cards. Two pollers follow the server: sizes while its size
// check runs, install status while a job is busy.
import { request_json, post_json } from '../api.js';
import { WORKFLOWS, FAMILY_SHORT_LABELS, workflow_of_task } from '../catalogue.js';
import { STUDIO_MODELS } from '../catalogue_data.js';
import { byte_text, BUSY_STATES } from '../package_texts.js';
import { normalise_path, resolve_models_path, choice_matches_loaded } from '../paths.js';
import { remember } from './page.svelte.js';

const CHOICES_KEY = 'mellorin.ui.packageIds';
const OLD_PATHS_KEY = 'mellorin.ui.packagePaths';
const SIZES_POLL_MS = 1000;
const collator = new Intl.Collator('en', { sensitivity: 'base', numeric: true });

function known_size(size) {
  return Number.isFinite(size) && size > 0 ? size : 0;
}

export class PackageStore {
  // Studio entry id to chosen package id.
  package_choices = $state({});
  // Package id to its entry of the server's size list.
  package_sizes = $state({});
  sizes_state = $state('idle');
  // Package id to its install record.
  install_records = $state({});
  type_filters = $state(WORKFLOWS.map((w) => w.id));
  #sizes_in_flight = false;
  // Package id to the finish time of the last complete install already acted on.
  #finish_memory = {};
  #sizes_timer = null;
  #status_timer = null;
  // Package id to the status line of a download started here that the server still runs: where its failure
  // is told.
  #download_reports = {};
  #studio;

  // The Models view's cards: one per family, entries sorted by name.
  family_groups = $derived.by(() => {
    const groups = new Map();
    for (const entry of this.#studio.models.studio_models) {
      if (!this.type_filters.includes(workflow_of_task(entry.task))) continue;
      if (!groups.has(entry.family)) groups.set(entry.family, []);
      groups.get(entry.family).push(entry);
    }
    return [...groups.entries()]
      .map(([family, entries]) => ({
        family,
        label: entries.length > 1 && FAMILY_SHORT_LABELS[family] ? FAMILY_SHORT_LABELS[family] : entries[0].display_name,
        entries: [...entries].sort((a, b) => collator.compare(a.display_name, b.display_name))
      }))
      .sort((a, b) => collator.compare(a.label, b.label));
  });

  constructor(studio) {
    this.#studio = studio;
  }

  chosen_package(entry) {
    const choices = entry?.install_packages ?? [];
    return choices.find((c) => c.id === this.package_choices[entry.id]) ?? choices[0];
  }

  set_package_choice(entry, choice) {
    this.package_choices = { ...this.package_choices, [entry.id]: choice.id };
    this.#store_choices();
  }

  #store_choices() {
    remember(CHOICES_KEY, JSON.stringify(this.package_choices));
  }

  // At start: the stored choices; text that is not a JSON object counts as none.
  restore_choices() {
    try {
      const parsed = JSON.parse(localStorage.getItem(CHOICES_KEY) ?? '{}');
      this.package_choices = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    } catch {
      this.package_choices = {};
    }
    localStorage.removeItem(OLD_PATHS_KEY);
  }

  // The choices of an entry that no earlier entry of its card already shows.
  shown_choices(group, entry) {
    const earlier = new Set();
    for (const other of group.entries) {
      if (other === entry) break;
      for (const c of other.install_packages) earlier.add(c.id);
    }
    return entry.install_packages.filter((c) => !earlier.has(c.id));
  }

  // The first busy record of the choices, else the one that finished last.
  active_record(choices) {
    const records = choices.map((c) => this.install_records[c.id]).filter(Boolean);
    return records.find((r) => BUSY_STATES.includes(r.state))
      ?? records.reduce((best, r) => (!best || r.finished_at_ms > best.finished_at_ms ? r : best), undefined);
  }

  #start_sizes_poller() {
    if (!this.#sizes_timer) this.#sizes_timer = setInterval(() => this.refresh_package_sizes(), SIZES_POLL_MS);
  }

  #stop_sizes_poller() {
    clearInterval(this.#sizes_timer);
    this.#sizes_timer = null;
  }

  #start_status_poller(interval) {
    if (!this.#status_timer) this.#status_timer = setInterval(() => this.poll_install_status(), interval);
  }

  #stop_status_poller() {
    clearInterval(this.#status_timer);
    this.#status_timer = null;
  }

  // Another models folder: nothing known of the old one applies.
  forget() {
    this.install_records = {};
    this.package_sizes = {};
    this.#finish_memory = {};
    this.#download_reports = {};
    this.sizes_state = 'idle';
    this.#stop_sizes_poller();
    this.#stop_status_poller();
  }

  async refresh_package_sizes() {
    const { page, models } = this.#studio;
    if (!models.management || this.#sizes_in_flight) return;
    this.#sizes_in_flight = true;
    try {
      const answer = await request_json('/v1/ui/models/package-sizes');
      this.sizes_state = answer.state;
      const data = answer.data ?? [];
      if (data.length) {
        this.package_sizes = Object.fromEntries(data.map((d) => [d.id, d]));
        if (answer.state === 'complete') this.reconcile_package_choices();
      }
      if (answer.state === 'idle' || answer.state === 'running' || !data.length) this.#start_sizes_poller();
      else this.#stop_sizes_poller();
    } catch (error) {
      this.sizes_state = 'failed';
      page.log(page.t('log.sizes', { message: error.message }));
    } finally {
      this.#sizes_in_flight = false;
    }
  }

  // A record from the server; a total it does not know yet keeps the one known before.
  #merge_record(record) {
    const before = this.install_records[record.id];
    const total = record.total_bytes > 0 ? record.total_bytes : before?.total_bytes ?? 0;
    this.install_records = { ...this.install_records, [record.id]: { ...record, total_bytes: total } };
  }

  #fail_record(id, message) {
    this.install_records = { ...this.install_records, [id]: {
      id, state: 'failed', message, exit_code: -1, downloaded_bytes: 0, total_bytes: 0, progress_percent: -1,
      started_at_ms: 0, finished_at_ms: Date.now() } };
  }

  async poll_install_status() {
    const { page, models } = this.#studio;
    if (!models.management) return;
    try {
      const answer = await request_json('/v1/ui/models/install-status');
      for (const record of answer.data ?? []) this.#merge_record(record);
      this.#report_ended_downloads();
      let changed = false;
      let selected_complete = false;
      for (const entry of STUDIO_MODELS) {
        for (const choice of entry.install_packages) {
          const record = this.install_records[choice.id];
          if (record?.state !== 'complete') continue;
          if (entry.id === models.selected_model_id) selected_complete = true;
          const size = this.package_sizes[choice.id];
          if (size && size.installed !== true) {
            this.package_sizes = { ...this.package_sizes, [choice.id]: { ...size, installed: true } };
          }
          if (record.finished_at_ms > (this.#finish_memory[choice.id] ?? 0)) {
            this.#finish_memory[choice.id] = record.finished_at_ms;
            changed = true;
          }
        }
      }
      if (selected_complete) await models.inspect_model_path();
      if (changed) {
        this.sizes_state = 'idle';
        await this.refresh_package_sizes();
      }
      if (Object.values(this.install_records).some((r) => BUSY_STATES.includes(r.state))) this.#start_status_poller(1500);
      else this.#stop_status_poller();
    } catch (error) {
      page.log(page.t('log.installerStatus', { message: error.message }));
    }
  }

  // A download said to run in the background that has ended since says how where it said it ran, lest the
  // line go on saying it runs: a failure as an error, any other end with the server's message.
  #report_ended_downloads() {
    const { page } = this.#studio;
    for (const [id, report] of Object.entries(this.#download_reports)) {
      const record = this.install_records[id];
      if (record && BUSY_STATES.includes(record.state)) continue;
      delete this.#download_reports[id];
      if (record?.state === 'failed') {
        const message = record.message || page.t('models.progressFailed');
        report(message, 'error');
        page.log(message);
      } else if (record?.message) {
        report(record.message);
      }
    }
  }

  // A choice whose package is neither installed nor being installed moves to an installed one, or goes.
  // Answers whether anything changed.
  reconcile_package_choices() {
    let changed = false;
    const next = { ...this.package_choices };
    for (const entry of STUDIO_MODELS) {
      if (!entry.install_packages.length) continue;
      const chosen = next[entry.id];
      if (chosen && (BUSY_STATES.includes(this.install_records[chosen]?.state) || this.package_sizes[chosen]?.installed === true)) continue;
      const installed = entry.install_packages.find((c) => this.package_sizes[c.id]?.installed === true);
      if (installed && installed.id !== chosen) {
        next[entry.id] = installed.id;
        changed = true;
      } else if (!installed && chosen !== undefined) {
        delete next[entry.id];
        changed = true;
      }
    }
    if (changed) {
      this.package_choices = next;
      this.#store_choices();
    }
    return changed;
  }

  // A model the server holds loaded makes the package it was loaded from the entry's choice.
  sync_choices_to_loaded() {
    const { models, folders } = this.#studio;
    let changed = false;
    const next = { ...this.package_choices };
    for (const entry of STUDIO_MODELS) {
      const loaded = models.server_models.find((m) => m.id === entry.id && m.loaded);
      if (!loaded) continue;
      const match = entry.install_packages.find((c) => choice_matches_loaded(c, loaded.path, folders.models_root));
      if (match && next[entry.id] !== match.id) {
        next[entry.id] = match.id;
        changed = true;
      }
    }
    if (changed) {
      this.package_choices = next;
      this.#store_choices();
    }
  }

  // Models still loaded from a package that has been deleted meanwhile are unloaded.
  async unload_deleted_packages() {
    const { page, models, folders } = this.#studio;
    const doomed = STUDIO_MODELS.filter((entry) => {
      const loaded = models.server_models.find((m) => m.id === entry.id && m.loaded);
      return loaded && entry.install_packages.some((c) =>
        normalise_path(resolve_models_path(c.path, folders.models_root)) === normalise_path(loaded.path)
        && this.package_sizes[c.id]?.installed === false);
    });
    if (!doomed.length) return;
    for (const entry of doomed) await post_json('/v1/models/unload', { id: entry.id }).catch((e) => page.set_status(e.message));
    await models.refresh_server();
  }

  async press_package(entry, choice) {
    const { page } = this.#studio;
    if (this.package_sizes[choice.id]?.installed === true) {
      this.set_package_choice(entry, choice);
      page.set_status(page.t('status.packageAvailable', { model: entry.display_name, format: choice.label }));
      page.log(page.status.text);
      return;
    }
    await this.start_download(entry, choice, false);
  }

  // overwrite: an update of an installed package.
  async start_download(entry, choice, overwrite) {
    const { page } = this.#studio;
    const report = page.reporter();
    if ((this.package_sizes[choice.id]?.installed === true && !overwrite) || BUSY_STATES.includes(this.install_records[choice.id]?.state)) return;
    const known = known_size(this.package_sizes[choice.id]?.size_bytes);
    const size = known ? ` (${byte_text(known)})` : '';
    if (!confirm(page.t(overwrite ? 'confirm.update' : 'confirm.download', { model: entry.display_name, format: choice.label, size }))) return;
    this.set_package_choice(entry, choice);
    report(page.t('status.installStarting', { model: entry.display_name, format: choice.label }));
    this.install_records = { ...this.install_records, [choice.id]: {
      id: choice.id, state: 'queued', message: 'Sending installation request…', exit_code: -1, downloaded_bytes: 0,
      total_bytes: known, progress_percent: 0, started_at_ms: 0, finished_at_ms: 0 } };
    this.#start_status_poller(1000);
    try {
      const record = await post_json('/v1/ui/models/install', { id: choice.id, overwrite });
      this.install_records = { ...this.install_records, [choice.id]: { ...record, total_bytes: record.total_bytes > 0 ? record.total_bytes : known } };
      await this.poll_install_status();
      // An install may have ended by the first look (failed, or complete when there was nothing to fetch),
      // or end at a later look.
      const now = this.install_records[choice.id];
      if (now?.state === 'failed') {
        report(now.message || page.t('models.progressFailed'), 'error');
      } else if (now && !BUSY_STATES.includes(now.state) && now.message) {
        report(now.message);
      } else {
        report(page.t('status.installRunning', { model: entry.display_name, format: choice.label }));
        if (BUSY_STATES.includes(now?.state)) this.#download_reports[choice.id] = report;
      }
      page.log(page.status.text);
    } catch (error) {
      report(error.message);
      this.#fail_record(choice.id, error.message);
      page.log(page.t('log.installerStart', { message: error.message }));
    }
  }

  async stop_download(entry, record) {
    const { page } = this.#studio;
    const report = page.reporter();
    report(page.t('status.stopping', { model: entry.display_name }));
    try {
      this.#merge_record(await post_json('/v1/ui/models/install/stop', { id: record.id }));
      this.#start_status_poller(500);
      report(page.t('status.stoppingKept', { model: entry.display_name }));
      page.log(page.status.text);
    } catch (error) {
      report(error.message, 'error');
      this.#fail_record(record.id, error.message);
    }
  }

  async clean_partial(entry, record) {
    const { page } = this.#studio;
    const report = page.reporter();
    report(page.t('status.cleaning', { model: entry.display_name }));
    try {
      const answer = await post_json('/v1/ui/models/clean-partial', { id: record.id });
      this.install_records = { ...this.install_records, [record.id]: { ...record, state: 'cleaned', message: answer.message,
        downloaded_bytes: 0, total_bytes: 0, progress_percent: 100, finished_at_ms: Date.now() } };
      report(answer.message);
      page.log(answer.message);
    } catch (error) {
      report(error.message, 'error');
      this.#fail_record(record.id, error.message);
    }
  }

  async delete_package(entry, choice) {
    const { page, models } = this.#studio;
    const report = page.reporter();
    if (!confirm(page.t('confirm.delete', { model: entry.display_name, format: choice.label }))) return;
    report(page.t('status.deleting', { model: entry.display_name, format: choice.label }));
    try {
      if (models.choice_resident(entry, choice)) {
        report(page.t('status.unloadingBeforeDelete', { model: entry.display_name, format: choice.label }));
        await post_json('/v1/models/unload', { id: entry.id });
        await models.refresh_server();
      }
      const answer = await post_json('/v1/ui/models/delete', { id: choice.id });
      this.package_sizes = { ...this.package_sizes, [choice.id]: { ...(this.package_sizes[choice.id] ?? { id: choice.id }), installed: false } };
      const records = { ...this.install_records };
      delete records[choice.id];
      this.install_records = records;
      if (this.package_choices[entry.id] === choice.id) {
        const other = entry.install_packages.find((c) => c.id !== choice.id && this.package_sizes[c.id]?.installed === true);
        const next = { ...this.package_choices };
        if (other) next[entry.id] = other.id;
        else delete next[entry.id];
        this.package_choices = next;
        this.#store_choices();
      }
      this.reconcile_package_choices();
      this.sizes_state = 'idle';
      await this.refresh_package_sizes();
      if (entry.id === models.current_model.id) {
        await models.inspect_model_path();
        models.drop_unavailable_selection(false);
      }
      report(answer.message || page.t('status.deleted', { model: entry.display_name, format: choice.label }));
      page.log(page.status.text);
    } catch (error) {
      report(error.message);
      page.log(page.t('log.deleteFailed', { message: error.message }));
    }
  }

  // Tear-down.
  stop() {
    this.#stop_sizes_poller();
    this.#stop_status_poller();
  }
}
