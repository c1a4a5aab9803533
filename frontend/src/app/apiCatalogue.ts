// Every feature's endpoint group. Importing this module injects them all into
// the one request cache, so that any page finds every endpoint registered. It
// imports the endpoint modules alone: a feature's index also carries its page
// rules, which load with the pages that use them.
import '../features/analytics/api';
import '../features/auth/api';
import '../features/graph/api';
import '../features/health/api';
import '../features/insights/api';
import '../features/local-vault/api';
import '../features/notes/api';
import '../features/outputs/api';
import '../features/projects/api';
import '../features/providers/api';
import '../features/search/api';
import '../features/sessions/api';
import '../features/skills/api';
import '../features/sources/api';
import '../features/system/api';
import '../features/templates/api';
