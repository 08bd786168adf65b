// The check a ControlList applies before it accepts a control: libcamera's ControlValidator.
#pragma once

#include <string>

namespace libcamera {

class ControlValidator
{
public:
	virtual ~ControlValidator() = default;

	virtual const std::string &name() const = 0;
	virtual bool validate(unsigned int id) const = 0;
};

} /* namespace libcamera */
