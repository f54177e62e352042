-- A durable work queue of boards and tasks. The column of a task is named
-- board_column because COLUMN is an SQL keyword.

CREATE TABLE boards (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    default_board BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    dispatch_policy TEXT NOT NULL DEFAULT 'fifo',
    pool_size INTEGER NOT NULL DEFAULT 5
);

-- At most one default board.
CREATE UNIQUE INDEX boards_default_unique ON boards (default_board) WHERE default_board = TRUE;

CREATE TABLE tasks (
    id TEXT PRIMARY KEY,
    board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE CASCADE,
    board_column TEXT NOT NULL DEFAULT 'triage' CHECK (board_column IN ('triage', 'todo', 'ready', 'running', 'blocked', 'done')),
    title TEXT NOT NULL,
    description TEXT,
    priority INTEGER NOT NULL DEFAULT 128 CHECK (priority >= 0 AND priority <= 255),
    assignee_agent TEXT,
    parent_task_id TEXT REFERENCES tasks(id) ON DELETE SET NULL,
    blocked_reason TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX tasks_board_column_idx ON tasks (board_id, board_column);
CREATE INDEX tasks_assignee_idx ON tasks (assignee_agent) WHERE assignee_agent IS NOT NULL;
CREATE INDEX tasks_ready_priority_idx ON tasks (board_id, priority DESC, created_at ASC) WHERE board_column = 'ready';

CREATE TABLE task_state_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    from_column TEXT,
    to_column TEXT NOT NULL,
    actor TEXT NOT NULL,
    reason TEXT,
    occurred_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX task_state_log_task_idx ON task_state_log (task_id, occurred_at);
CREATE INDEX task_state_log_to_column_idx ON task_state_log (to_column, occurred_at);

-- Workspaces already exist, so the new tables join them right away.
ALTER TABLE boards ADD COLUMN workspace_id TEXT REFERENCES workspaces(id) ON DELETE SET NULL;
CREATE INDEX boards_workspace_idx ON boards (workspace_id);

ALTER TABLE tasks ADD COLUMN workspace_id TEXT REFERENCES workspaces(id) ON DELETE SET NULL;
CREATE INDEX tasks_workspace_idx ON tasks (workspace_id);
