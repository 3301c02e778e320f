// Task tree service calls: the tree, one task's details and a new task.

import { isObj, isPresent, isSet, toText } from './values.js';
import { requestOk } from './transport.js';
import { humanError } from './errors.js';

export async function fetchTree(timeoutMs) {
  const res = await requestOk('GET', '/api/tree', null, timeoutMs || 15000, '获取任务树失败');
  if (!isObj(res.body) || !isObj(res.body.nodes)) throw new Error('任务树响应格式异常(缺少 nodes)');
  return res.body;
}

export function buildTaskTree(tree) {
  const nodes = isObj(tree) && isObj(tree.nodes) ? tree.nodes : {};
  const ids = Object.keys(nodes);
  const childrenMap = new Map();
  for (const id of ids) childrenMap.set(id, []);
  const orphans = [];
  for (const id of ids) {
    const node = nodes[id];
    const pid = isObj(node) ? node.parentId : undefined;
    if (!isSet(pid)) continue;
    const key = toText(pid);
    if (childrenMap.has(key)) childrenMap.get(key).push(id);
    else orphans.push(id);
  }
  const createdKey = (id) => {
    const node = nodes[id];
    return isObj(node) && isPresent(node.createdAt) ? toText(node.createdAt) : '';
  };
  for (const list of childrenMap.values()) {
    if (list.length > 1) list.sort((a, b) => createdKey(a).localeCompare(createdKey(b)));
  }
  const rootId =
    isObj(tree) && isSet(tree.rootId) && childrenMap.has(toText(tree.rootId)) ? tree.rootId : null;
  return { rootId, nodes, childrenMap, orphans };
}

export async function runTask(taskText, timeoutMs) {
  const body = { task: taskText };
  const res = await requestOk('POST', '/api/task/run', body, timeoutMs || 60000, '创建任务失败');
  if (!isObj(res.body)) throw new Error('创建任务响应格式异常');
  // A queue that is full answers 2xx with ok false: the task was not taken.
  if (res.body.ok === false) throw new Error(humanError(res, '创建任务失败'));
  return res.body;
}

export async function fetchTask(taskId, timeoutMs) {
  const path = '/api/task/' + encodeURIComponent(toText(taskId));
  const res = await requestOk('GET', path, null, timeoutMs || 10000, '获取任务详情失败');
  if (!isObj(res.body)) throw new Error('任务详情响应格式异常');
  return res.body;
}
