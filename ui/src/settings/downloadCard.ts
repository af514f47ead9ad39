import type { DownloadProgress } from "../records/records";

export interface DownloadCardValues {
  /** Width of the bar's fill, 0 to 100. */
  percent: number;
  text: string;
}

const megabytes = (bytes: number) => (bytes / 1024 / 1024).toFixed(1);

/** What the progress card shows for the last progress message (none before the first). The
 *  back end counts files larger than the catalogue says in full, so done can pass total. */
export function downloadCardValues(progress: DownloadProgress | null): DownloadCardValues {
  const done = progress?.doneBytes ?? 0;
  const total = progress?.totalBytes ?? 1;
  const percent = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  return { percent, text: `${megabytes(done)} / ${megabytes(total)} MB — ${progress?.file ?? ""}` };
}
