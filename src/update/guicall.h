// Hands GUI work from the worker and pacing threads to the GUI thread.
#pragma once

class wxEvtHandler;
class wxString;

// Calls from other threads are queued on this handler. While the progress
// dialog is up it is the dialog, so that the worker's boxes and the pacing
// thread's updates run in the order they were queued. Null: the application.
void SetGuiCallTarget(wxEvtHandler* target);
wxEvtHandler* GuiCallTarget();

// Shows a message box on the GUI thread (directly when called there) and
// returns wxMessageBox's result only after the user has closed it.
int ShowMessageBoxOnGuiThread(const wxString& text, const wxString& caption, long style);
