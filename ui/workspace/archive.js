// The conversation archive in the app: the shell keeps every conversation the page saves, whole
// (no 12-conversation or 200-message cut), in a database in the program's data folder, and a save
// answers once it is on disk. The page writes to it when it saves, takes back at start what page
// storage lost, and lists and exports it. There is none in a browser or in demo mode. Owns the
// queue of saves (saveQueue) and the failures already reported (reported).
import { shellCommand, inDesktopShell, errText } from '../api.js';
import { setStatusText } from './status-line.js';
import { MOCK_ENABLED } from './demo-mode.js';

// Conversations listed per page of the all-conversations list.
export const ARCHIVE_PAGE = 50;

// Saves go one after another, in the order the page made them.
let saveQueue = Promise.resolve(true);
// A failure is said once, until a save succeeds again.
const reported = new Set();

export const archiveAvailable = () => !MOCK_ENABLED && inDesktopShell();

// Keeps `batch` ({sessions, working, aside}) in the archive; resolves true once it is on disk,
// false when it could not be kept (said on the status line).
export function archiveSave(batch) {
  const save = async () => {
    try {
      await shellCommand('archive_save', batch);
      reported.clear();
      return true;
    } catch (err) {
      const text = errText(err);
      if (!reported.has(text)) {
        reported.add(text);
        setStatusText(`${text}(页面存储中的会话不受影响)`, false);
      }
      return false;
    }
  };
  saveQueue = saveQueue.then(save);
  return saveQueue;
}

// {movedAside, working, deleted}: the name a damaged archive was moved aside to, the page's
// working list as the archive last saw it, and the conversations the user deleted.
export const archiveStart = () => shellCommand('archive_start', {});

// The records of `ids` with their last `last` messages (0: all) and each one's `total`.
export const archiveLoad = (ids, last) => shellCommand('archive_load', { ids, last });

// One page of conversation summaries, newest first, and the cursor of the next page.
export const archiveList = (before) =>
  shellCommand('archive_list', { limit: ARCHIVE_PAGE, before: before ?? null });

// Forgets conversations the user deleted; the archive keeps only that they were deleted.
export const archiveDelete = (ids) => shellCommand('archive_delete', { ids }).catch(() => {});

// Every conversation with all its messages.
export const archiveExport = () => shellCommand('archive_export', {});
