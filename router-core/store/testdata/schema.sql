CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, agent_id TEXT, approval_mode TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, images TEXT, model TEXT, route TEXT, created_at INTEGER NOT NULL, steps TEXT);
CREATE TABLE sqlite_sequence(name,seq);
CREATE INDEX messages_chat ON messages(chat_id, id);
CREATE TABLE route_log (id INTEGER PRIMARY KEY AUTOINCREMENT, prompt TEXT NOT NULL, decision TEXT NOT NULL, override_model TEXT, created_at INTEGER NOT NULL);
CREATE TABLE agents (id TEXT PRIMARY KEY, data TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE routines (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, data TEXT NOT NULL);
CREATE TABLE chunks (chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, seq INTEGER NOT NULL, first_msg INTEGER NOT NULL, last_msg INTEGER NOT NULL, messages INTEGER NOT NULL, title TEXT NOT NULL, summary TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (chat_id, seq));
