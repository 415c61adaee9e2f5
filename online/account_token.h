#pragma once
// The account's session token, kept in the credential store under
// "Sonvari/account" (generic credential). Sign-in writes it and sign-out
// removes it; the rating and feedback clients send it as a bearer token.
#include <QString>

// The token as text, empty when nobody is signed in or the store cannot be read.
QString readAccountToken();
