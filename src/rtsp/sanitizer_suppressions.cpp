// Sanitizer suppressions of the programs that run GStreamer. GLib and GStreamer are not built with the
// sanitizers, and GLib keeps allocations of its library constructor for the life of the process: what
// those libraries do inside themselves is not checked. Own code stays checked, also where GLib calls it
// (signal handlers, pad callbacks): the places where GLib hands an object from one thread to another
// through futexes the race checker does not see are marked in the code (qv_handover.h), not suppressed.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgstreamer-1.0.so.0\n"
           "called_from_lib:libgstbase-1.0.so.0\n"
           "called_from_lib:libgstapp-1.0.so.0\n"
           "called_from_lib:libgstrtp-1.0.so.0\n"
           "called_from_lib:libgstrtsp-1.0.so.0\n"
           "called_from_lib:libgstrtspserver-1.0.so.0\n"
           "called_from_lib:libgstnet-1.0.so.0\n"
           "called_from_lib:libgstudp.so\n"
           "called_from_lib:libgstrtpmanager.so\n"
           "called_from_lib:libgstrtp.so\n"
           "called_from_lib:libgstapp.so\n"
           "called_from_lib:libgstcoreelements.so\n"
           // GObject ends adding an interface to a type by a jump to the unlock of its own class mutex, so
           // that unlock shows as the registering function's while the lock, inside GObject, went unseen.
           "mutex:qv_limited_input_get_type_once\n";
}

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libglib-2.0.so.0\n";
}
