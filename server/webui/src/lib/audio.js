// Audio in the browser: 16-bit WAV writing, decoding and resampling through the web audio contexts.

// channels: one Float32Array per channel, all of the same length.
export function encode_wav(channels, sample_rate) {
  const frames = channels.length ? channels[0].length : 0;
  const count = channels.length;
  const data_size = frames * count * 2;
  const view = new DataView(new ArrayBuffer(44 + data_size));
  const text = (offset, s) => [...s].forEach((c, i) => view.setUint8(offset + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + data_size, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, count, true);
  view.setUint32(24, sample_rate, true);
  view.setUint32(28, sample_rate * count * 2, true);
  view.setUint16(32, count * 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, data_size, true);
  let offset = 44;
  for (let frame = 0; frame < frames; frame++) {
    for (let c = 0; c < count; c++) {
      const s = Math.max(-1, Math.min(1, channels[c][frame]));
      view.setInt16(offset, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
      offset += 2;
    }
  }
  return new Blob([view.buffer], { type: 'audio/wav' });
}

export function is_wav(file) {
  return file.type === 'audio/wav' || /\.wav$/i.test(file.name ?? '');
}

function buffer_channels(buffer) {
  return Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c));
}

export async function decode_audio(blob) {
  const context = new AudioContext();
  try {
    return await context.decodeAudioData(await blob.arrayBuffer());
  } finally {
    await context.close();
  }
}

export async function convert_audio(file, target_rate) {
  if (!target_rate && is_wav(file)) return file;
  const decoded = await decode_audio(file);
  if (!target_rate || decoded.sampleRate === target_rate) return encode_wav(buffer_channels(decoded), decoded.sampleRate);
  const frames = Math.max(1, Math.ceil(decoded.duration * target_rate));
  const offline = new OfflineAudioContext(decoded.numberOfChannels, frames, target_rate);
  const source = offline.createBufferSource();
  source.buffer = decoded;
  source.connect(offline.destination);
  source.start();
  const rendered = await offline.startRendering();
  return encode_wav(buffer_channels(rendered), target_rate);
}

export function wav_file_name(name) {
  const dot = name.lastIndexOf('.');
  return (dot > 0 ? name.slice(0, dot) : name) + '.wav';
}

export function upload_rate(task) {
  if (task === 'sep') return 44100;
  if (['asr', 'vad', 'diar', 'align', 'midi'].includes(task)) return 16000;
  return undefined;
}

export function pick_recording_type() {
  for (const type of ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus']) {
    if (MediaRecorder.isTypeSupported(type)) return type;
  }
  return '';
}
