// Every feature's endpoint group. Importing this module injects them all into
// the one request cache, so that any page finds every endpoint registered.
import '../features/analytics';
import '../features/auth';
import '../features/graph';
import '../features/health';
import '../features/insights';
import '../features/local-vault';
import '../features/notes';
import '../features/outputs';
import '../features/projects';
import '../features/providers';
import '../features/search';
import '../features/sessions';
import '../features/skills';
import '../features/sources';
import '../features/system';
import '../features/templates';
