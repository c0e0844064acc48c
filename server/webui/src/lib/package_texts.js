// Texts of the Models view's package cards: sizes, progress and installation state.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function byte_text(value) {
  if (!Number.isFinite(value) || value <= 0) return '0 B';
  const unit = Math.min(4, Math.floor(Math.log(value) / Math.log(1024)));
  const scaled = value / 1024 ** unit;
  return `${unit < 2 ? Math.round(scaled) : scaled.toFixed(1)} ${UNITS[unit]}`;
}

export const BUSY_STATES = ['queued', 'running', 'cancelling'];

export function progress_percent(record) {
  if (record.state === 'complete' || record.state === 'cleaned') return 100;
  if (record.progress_percent >= 0) return Math.min(100, Math.max(0, record.progress_percent));
  return 0;
}

// t: the translator.
export function progress_text(record, t) {
  if (record.total_bytes > 0) {
    return `${Math.round(progress_percent(record))}% · ${byte_text(record.downloaded_bytes)} / ${byte_text(record.total_bytes)}`;
  }
  if (record.downloaded_bytes > 0) return t('models.progressDownloaded', { bytes: byte_text(record.downloaded_bytes) });
  if (record.state === 'failed') return t('models.progressFailed');
  // The server's answer to a clean-up says whether it found partial files only in its message: the
  // message is the heading, lest a clean-up that found nothing be headed as one that cleaned files.
  if (record.state === 'cleaned') return record.message || t('models.progressCleaned');
  if (record.state === 'complete') return t('models.progressComplete');
  if (record.state === 'queued') return t('models.progressQueued');
  return t('models.progressConnecting');
}

// size: the package's entry of the size list, or undefined; t: the translator.
export function size_text(size, chosen, sizes_state, t) {
  const known = size && Number.isFinite(size.size_bytes) ? byte_text(size.size_bytes) : '';
  if (size?.installed) {
    const parts = [chosen ? t('models.selected') : t('models.downloaded')];
    if (size.version_state !== undefined) {
      parts.push(size.version_state === 'up_to_date' ? t('models.upToDate')
        : size.version_state === 'update_available' ? t('models.updateAvailable') : t('models.versionUnknown'));
    }
    if (known) parts.push(known);
    return parts.join(' · ');
  }
  if (known) return known;
  if (size?.state === 'pending') return t('models.checkingSize');
  if (size?.state === 'gated') return t('models.hfAccess');
  if (size?.state === 'error' || size?.state === 'unknown') return t('models.sizeUnavailable');
  if (sizes_state === 'running') return t('models.checkingSize');
  return '';
}
