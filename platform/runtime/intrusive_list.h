// The one spelling of an intrusive list: an object links itself into a list
// through a hook it inherits, unlinks itself when destroyed, and belongs to
// one list per tag at a time.
#pragma once

#include <boost/intrusive/list.hpp>

namespace platform {

/// The tag of an object's first or only list hook.
struct DefaultListTag;

/// The hook an object inherits to be in an IntrusiveList<T, Tag>.
template <class Tag = DefaultListTag>
using ListHook = boost::intrusive::list_base_hook<
    boost::intrusive::tag<Tag>, boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

/// A list of objects that derive from ListHook<Tag>; it owns none of them.
template <class T, class Tag = DefaultListTag>
using IntrusiveList =
    boost::intrusive::list<T, boost::intrusive::base_hook<ListHook<Tag>>,
                           boost::intrusive::constant_time_size<false>>;

}  // namespace platform
