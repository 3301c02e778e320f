// Backup of every conversation: "导出全部会话" writes one JSON file of them all, "导入会话" merges
// such a file back by session id, never replacing a conversation by a shorter copy. In the app the
// archive holds them all; in a browser, the sessions here and those the service keeps. No state.
import { errText } from '../api.js';
import { $, nowIso, nextTask, offerDownload } from './helpers.js';
import { setStatusText, setStatusNotice } from './status-line.js';
import { DEFAULT_TITLE } from './session-storage.js';
import { mergeMessages } from './session-merge.js';
import { serviceCopies } from './service-copies.js';
import { archiveAvailable, archiveSave, archiveLoad, archiveExport } from './archive.js';
import { saveSessions, workingSessions, importIntoWorkingSet } from './sessions.js';

const EXPORT_FORMAT = 'pellix-conversations';
const EXPORT_VERSION = 1;
const IMPORT_MAX_BYTES = 256 * 1024 * 1024;
// What one archive save carries at most, under the shell's limit for one save.
const SAVE_CHUNK_CHARS = 8 * 1024 * 1024;

const IMPORT_ERRORS = Object.freeze({
  tooLarge: '导入失败: 文件超过 256 MiB, 未做任何更改',
  damaged: '导入失败: 文件已损坏(不是完整的 JSON), 未做任何更改',
  notOurs:
    '导入失败: 不是 Pellix 会话导出文件(format pellix-conversations, version 1), 未做任何更改',
  unreadable: '导入失败: 无法读取文件',
});

const stamp = (iso) => iso.slice(0, 19).replace(/[-:]/g, '').replace('T', '-');

// The sessions of a browser: those here, each joined with the service's whole copy, and every other
// one the service keeps, read one by one.
async function browserSessions() {
  const byId = new Map(workingSessions().map((s) => [s.id, s]));
  for (const copy of await serviceCopies()) {
    const here = byId.get(copy.id);
    if (here) here.messages = mergeMessages(here.messages, copy.messages).messages;
    else byId.set(copy.id, { ...copy, createdAt: copy.updatedAt });
  }
  return [...byId.values()];
}

export async function exportAllSessions() {
  setStatusText('正在导出全部会话…', true);
  let sessions;
  try {
    if (archiveAvailable()) {
      saveSessions();
      sessions = (await archiveExport()).sessions;
    } else sessions = await browserSessions();
  } catch (err) {
    setStatusText(`导出失败: ${errText(err)}`, false);
    return;
  }
  const exportedAt = nowIso();
  const file = { format: EXPORT_FORMAT, version: EXPORT_VERSION, exportedAt, sessions };
  const blob = new Blob([JSON.stringify(file)], { type: 'application/json' });
  offerDownload(blob, `pellix-conversations-${stamp(exportedAt)}.json`);
  setStatusText(`已导出全部会话: ${sessions.length} 个`, true);
}

const isText = (v) => typeof v === 'string';

// A session record of the file, or null when it is not one; every message is kept.
function importedRecord(s) {
  if (!s || typeof s !== 'object' || (!isText(s.id) && typeof s.id !== 'number') || s.id === '')
    return null;
  if (!Array.isArray(s.messages)) return null;
  const now = nowIso();
  return {
    id: String(s.id),
    title: isText(s.title) ? s.title : DEFAULT_TITLE,
    createdAt: isText(s.createdAt) ? s.createdAt : now,
    updatedAt: isText(s.updatedAt) ? s.updatedAt : isText(s.createdAt) ? s.createdAt : now,
    messages: s.messages.filter((m) => m && typeof m === 'object' && isText(m.role)),
  };
}

// The records of an export file's text, or the error that changes nothing.
function readExportFile(text) {
  let file;
  try {
    file = JSON.parse(text);
  } catch {
    return { error: IMPORT_ERRORS.damaged };
  }
  if (
    !file ||
    file.format !== EXPORT_FORMAT ||
    file.version !== EXPORT_VERSION ||
    !Array.isArray(file.sessions)
  )
    return { error: IMPORT_ERRORS.notOurs };
  const records = file.sessions.map(importedRecord);
  if (records.some((r) => r === null)) return { error: IMPORT_ERRORS.notOurs };
  // One record per id: later copies in the file are merged into the first.
  const byId = new Map();
  for (const r of records) {
    const first = byId.get(r.id);
    if (first) first.messages = mergeMessages(first.messages, r.messages).messages;
    else byId.set(r.id, r);
  }
  return { records: [...byId.values()] };
}

// In the app: the imported records not in the working set go to the archive, each merged with the
// archive's whole copy, in saves that stay under the shell's limit.
async function importIntoArchive(records) {
  const ids = records.map((r) => r.id);
  const { sessions: held } = await archiveLoad(ids, 0);
  const byId = new Map((Array.isArray(held) ? held : []).map((s) => [String(s.id), s]));
  let batch = [];
  let size = 0;
  let ok = true;
  const flush = async () => {
    if (batch.length) ok = (await archiveSave({ sessions: batch })) && ok;
    batch = [];
    size = 0;
  };
  for (const record of records) {
    const archived = byId.get(record.id);
    const messages = archived
      ? mergeMessages(archived.messages ?? [], record.messages).messages
      : record.messages;
    const merged = { ...record, title: archived?.title || record.title, messages };
    const chars = JSON.stringify(merged).length;
    if (size + chars > SAVE_CHUNK_CHARS) await flush();
    batch.push(merged);
    size += chars;
    await nextTask();
  }
  await flush();
  return { merged: byId.size, ok };
}

async function importSessionsFile(file) {
  if (!file) return;
  if (file.size > IMPORT_MAX_BYTES) {
    setStatusText(IMPORT_ERRORS.tooLarge, false);
    return;
  }
  let text;
  try {
    text = await file.text();
  } catch {
    setStatusText(IMPORT_ERRORS.unreadable, false);
    return;
  }
  const { records, error } = readExportFile(text);
  if (error) {
    setStatusText(error, false);
    return;
  }
  if (!archiveAvailable()) {
    const { added, merged } = importIntoWorkingSet(records);
    setStatusNotice(`已导入 ${records.length} 个会话: 新增 ${added} 个, 合并 ${merged} 个`, true);
    return;
  }
  const here = new Set(workingSessions().map((s) => s.id));
  const inWorkingSet = records.filter((r) => here.has(r.id));
  if (inWorkingSet.length) importIntoWorkingSet(inWorkingSet);
  try {
    const { merged, ok } = await importIntoArchive(records.filter((r) => !here.has(r.id)));
    if (!ok) return;
    const joined = merged + inWorkingSet.length;
    setStatusNotice(
      `已导入 ${records.length} 个会话到会话存档: 新增 ${records.length - joined} 个, 合并 ${joined} 个, 可在「全部会话」中查看`,
      true,
    );
  } catch (err) {
    setStatusText(`导入失败: ${errText(err)}`, false);
  }
}

export function openImport() {
  $('import-file-input')?.click();
}

export function initBackup() {
  const input = $('import-file-input');
  input?.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    importSessionsFile(file);
  });
}
