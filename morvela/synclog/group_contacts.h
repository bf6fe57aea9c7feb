#pragma once

namespace morvela::synclog {

// "group": adds the contact rows that group memberships imply and that are missing.
void SyncGroupContacts();

}  // namespace morvela::synclog
