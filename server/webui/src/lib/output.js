// Turning a task's answer into tracks, artifacts, transcript and the printed result.

export function base64_to_bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function redact(value) {
  if (Array.isArray(value)) return value.map(redact);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [key, member] of Object.entries(value)) {
      out[key] = (key === 'audio' || key === 'payload') && typeof member === 'string'
        ? `<base64 data: ${member.length} chars>`
        : redact(member);
    }
    return out;
  }
  return value;
}

// Tracks carry their base64 WAV; the page turns them into object URLs.
export function task_outputs(answer) {
  let tracks = [];
  if (typeof answer.audio === 'string') tracks = [{ id: 'output', audio: answer.audio }];
  if (Array.isArray(answer.named_audio_outputs)) {
    tracks = answer.named_audio_outputs
      .filter((t) => typeof t?.id === 'string' && typeof t?.audio === 'string')
      .map((t) => ({ id: t.id, audio: t.audio }));
  }
  const artifacts = Array.isArray(answer.artifacts)
    ? answer.artifacts
        .filter((a) => typeof a?.id === 'string' && typeof a?.payload === 'string')
        .map((a) => {
          const meta = a.meta ?? {};
          const extension = meta.extension ?? (meta.format === 'midi' ? 'mid' : 'bin');
          return { id: a.id, extension, url: `data:${meta.mime ?? 'application/octet-stream'};base64,${a.payload}` };
        })
    : [];
  return {
    tracks,
    artifacts,
    transcript: typeof answer.text === 'string' ? answer.text : '',
    result_json: JSON.stringify(redact(answer), null, 2)
  };
}
