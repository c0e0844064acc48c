// The status line: one message, shown plain, as a warning or as an error.
export function status_line(text = 'Ready', kind = 'plain') {
  return { text, kind };
}
